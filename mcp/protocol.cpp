#include "mcp/protocol.hpp"

#include "common/json_reading.hpp"
#include "common/json_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// serde_json's limit, which clients of the original program were written against: 127 nested
// containers are fine, the 128th is refused.
constexpr size_t k_max_depth = 127;
constexpr std::string_view k_struct_expected = "struct Request with 4 elements";

// nlohmann's lexer and parser messages told the way serde_json tells them.
std::string describe_syntax_error(const nlohmann::detail::exception& ex) {
  if (ex.id == 406) {
    return "number out of range";
  }
  // What follows "last read" is input text and must not steer the choice.
  std::string_view what = ex.what();
  what = what.substr(0, what.find("; last read:"));
  const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
  // Errors of the lexer inside one token.
  if (has("missing closing quote")) {
    return "EOF while parsing a string";
  }
  if (has("U+D800..U+DBFF must be followed")) {
    return "lone leading surrogate in hex escape";
  }
  if (has("U+DC00..U+DFFF must follow")) {
    return "lone trailing surrogate in hex escape";
  }
  if (has("must be followed by 4 hex digits") || has("forbidden character after backslash")) {
    return "invalid escape";
  }
  if (has("control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (has("ill-formed UTF-8")) {
    return "invalid UTF-8 in string";
  }
  if (has("invalid number")) {
    return "invalid number";
  }
  // Errors of the parser: a token where another was due.
  const bool eof = has("unexpected end of input");
  if (has("while parsing object key")) {
    return eof ? "EOF while parsing an object" : "key must be a string";
  }
  if (has("while parsing object separator")) {
    return eof ? "EOF while parsing an object" : "expected `:`";
  }
  if (has("while parsing object -")) {
    return eof ? "EOF while parsing an object" : "expected `,` or `}`";
  }
  if (has("while parsing array")) {
    return eof ? "EOF while parsing a list" : "expected `,` or `]`";
  }
  if (has("; expected end of input")) {
    return "trailing characters";
  }
  return eof ? "EOF while parsing a value" : "expected value";
}

enum class Field { jsonrpc, id, method, params, ignored };
constexpr std::array<std::string_view, 4> k_field_names = {"jsonrpc", "id", "method", "params"};

// Reads the request while the parser walks the text: a wrong member fails at once, without
// building the rest, and `id`/`params` are built as generic values (last repeated key wins).
class RequestReader final : public nlohmann::json_sax<json> {
public:
  RequestReader(const char* base, const char** track) : m_base(base), m_track(track) {}

  Request& request() { return m_request; }
  const std::string& error() const { return m_error; }
  size_t error_pos() const { return m_error_pos; }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool val) override { return scalar(json(val)); }
  bool number_integer(number_integer_t val) override { return scalar(json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return scalar(json(val)); }
  bool number_float(number_float_t val, const string_t&) override { return scalar(json(val)); }
  bool string(string_t& val) override { return scalar(json(std::move(val))); }
  bool binary(binary_t&) override { return fail_here("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    if (m_depth > 1) {
      if (m_building) {
        m_key = std::move(val);
      }
      return true;
    }
    m_field = Field::ignored;
    for (size_t i = 0; i < k_field_names.size(); ++i) {
      if (val == k_field_names[i]) {
        if (m_seen[i]) {
          return fail_here(fmt::format("duplicate field `{}`", val));
        }
        m_seen[i] = true;
        m_field = static_cast<Field>(i);
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // After a complete request any token, even one the lexer cannot read, is one too many.
    m_error = m_complete ? "trailing characters" : describe_syntax_error(ex);
    m_error_pos = position;
    return false;
  }

private:
  // A value directly inside the request: in the array form its position names its field.
  bool begin_member_value() {
    if (m_array_form) {
      if (m_elements == 4) {
        return fail_here("invalid length 5, expected fewer elements in array");
      }
      m_field = static_cast<Field>(m_elements++);
    }
    return true;
  }

  bool scalar(json value) {
    if (m_depth == 0) {
      return fail_here(
          fmt::format("invalid type: {}, expected struct Request", jsonr::describe_found(value)));
    }
    if (m_depth > 1) {
      if (m_building) {
        insert(std::move(value));
      }
      return true;
    }
    if (!begin_member_value()) {
      return false;
    }
    switch (m_field) {
    case Field::jsonrpc:
      if (value.is_null()) {
        m_request.jsonrpc.reset();
        return true;
      }
      if (!value.is_string()) {
        return wrong_type(value, "a string");
      }
      m_request.jsonrpc = std::move(value.get_ref<std::string&>());
      return true;
    case Field::method:
      if (!value.is_string()) {
        return wrong_type(value, "a string");
      }
      m_request.method = std::move(value.get_ref<std::string&>());
      m_has_method = true;
      return true;
    case Field::id:
      m_request.id = std::move(value);
      return true;
    case Field::params:
      m_request.params = std::move(value);
      return true;
    case Field::ignored:
      return true;
    }
    return true;
  }

  bool open(json container) {
    if (m_depth == 0) {
      m_array_form = container.is_array();
      m_depth = 1;
      return true;
    }
    if (m_depth == 1) {
      if (!begin_member_value()) {
        return false;
      }
      if (m_field == Field::jsonrpc || m_field == Field::method) {
        return wrong_type(container, "a string");
      }
      m_building = m_field == Field::id || m_field == Field::params;
      if (m_building) {
        json& target = m_field == Field::id ? m_request.id : m_request.params;
        target = std::move(container);
        m_stack.assign(1, &target);
      }
    } else if (m_building) {
      m_stack.push_back(insert(std::move(container)));
    }
    if (++m_depth > k_max_depth) {
      return fail_here("recursion limit exceeded");
    }
    return true;
  }

  bool close() {
    --m_depth;
    if (m_depth == 0) {
      return finish();
    }
    if (m_building) {
      m_stack.pop_back();
      m_building = !m_stack.empty();
    }
    return true;
  }

  bool finish() {
    m_complete = true;
    if (m_array_form) {
      if (m_elements == 0) {
        return fail_here(fmt::format("invalid length 0, expected {}", k_struct_expected));
      }
      if (m_elements < 3) {
        return fail_here(fmt::format("invalid length 2, expected {}", k_struct_expected));
      }
      return true;
    }
    if (!m_has_method) {
      return fail_here("missing field `method`");
    }
    return true;
  }

  // Adds a value to the generic value under construction and returns where it now lives.
  json* insert(json value) {
    json& parent = *m_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[m_key];
    slot = std::move(value);
    return &slot;
  }

  bool wrong_type(const json& found, std::string_view expected) {
    return fail_here(
        fmt::format("invalid type: {}, expected {}", jsonr::describe_found(found), expected));
  }

  bool fail_here(std::string message) {
    m_error = std::move(message);
    m_error_pos = static_cast<size_t>(*m_track - m_base);
    return false;
  }

  const char* m_base;
  const char** m_track;
  Request m_request;
  std::string m_error;
  size_t m_error_pos = 0;
  size_t m_depth = 0;
  bool m_array_form = false;
  size_t m_elements = 0;
  Field m_field = Field::ignored;
  std::array<bool, 4> m_seen{};
  bool m_has_method = false;
  bool m_building = false;
  bool m_complete = false; // the request's closing bracket has been read
  std::vector<json*> m_stack;
  std::string m_key;
};

} // namespace

Result<Request> read_request(std::string_view text) {
  // nlohmann skips a byte-order mark by itself; here it is not white space but a stray character.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail("expected value" + jsonr::position_suffix(text, 1));
  }
  const char* base = text.data();
  const char* track = base;
  RequestReader reader(base, &track);
  const bool ok = json::sax_parse(jsonr::TrackingIterator(base, &track),
                                  jsonr::TrackingIterator(base + text.size(), &track), &reader,
                                  json::input_format_t::json, /*strict=*/true);
  if (!ok) {
    return fail(reader.error() + jsonr::position_suffix(text, reader.error_pos()));
  }
  // nlohmann takes a NUL byte for the end of the input; what follows it was never looked at.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("trailing characters" + jsonr::position_suffix(text, nul + 1));
  }
  return std::move(reader.request());
}

json success_response(json id, json result) {
  json answer = json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = std::move(id);
  answer["result"] = std::move(result);
  return answer;
}

json error_response(json id, int32_t code, std::string message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  json answer = json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = std::move(id);
  answer["error"] = std::move(error);
  return answer;
}

json tool_result(std::string text, bool is_error) {
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json result = json::object();
  result["content"] = json::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}
