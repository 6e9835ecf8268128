#include "mcp/protocol.hpp"

#include "common/json_reading.hpp"
#include "common/json_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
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

// Takes the events of one member's value while the reader is inside it.
class ValueSink {
public:
  virtual ~ValueSink() = default;
  virtual void scalar(json value) = 0;
  virtual void key(std::string& key) = 0;
  virtual void open(bool array) = 0;
  virtual void close() = 0;
};

// Writes a value as its events arrive, in the compact form that answers echo it in: the members
// of every object sorted by key, of a repeated key only the last. Arrays are written straight
// into the text around them; only an object's members wait, each as its finished text, until
// the object closes and their order is known.
class CanonicalText final : public ValueSink {
public:
  CanonicalText() { m_frames.reserve(k_max_depth + 1); }

  void scalar(json value) override { next() += json_writer::compact(value); }
  void key(std::string& key) override {
    m_frames.back().members.push_back(Member{std::move(key), {}});
  }
  void open(bool array) override {
    std::string& into = next();
    if (array) {
      into.push_back('[');
    }
    m_frames.push_back(Frame{array, &into, true, {}});
  }
  void close() override {
    Frame& frame = m_frames.back();
    if (frame.array) {
      frame.into->push_back(']');
    } else {
      write_object(frame);
    }
    m_frames.pop_back();
  }
  std::string take() { return std::move(m_text); }

private:
  struct Member {
    std::string key;
    std::string text;
  };
  struct Frame {
    bool array;
    std::string* into; // the text this container is written into
    bool empty;
    std::vector<Member> members;
  };

  // Where the next value's text goes, after the comma that separates it from the one before.
  std::string& next() {
    if (m_frames.empty()) {
      return m_text;
    }
    Frame& frame = m_frames.back();
    if (!frame.array) {
      return frame.members.back().text;
    }
    if (!frame.empty) {
      frame.into->push_back(',');
    }
    frame.empty = false;
    return *frame.into;
  }

  static void write_object(Frame& frame) {
    auto& members = frame.members;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    std::string& out = *frame.into;
    out.push_back('{');
    bool first = true;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
        continue; // a later member with the same key wins
      }
      if (!first) {
        out.push_back(',');
      }
      first = false;
      out += json_writer::quote(members[i].key);
      out.push_back(':');
      out += members[i].text;
      std::string().swap(members[i].text);
    }
    out.push_back('}');
  }

  std::vector<Frame> m_frames;
  std::string m_text;
};

// Builds a value as its events arrive, with only the picked members (see read_params); whatever
// is not built is passed over without being held.
class PickedTree final : public ValueSink {
public:
  PickedTree(json& root, bool whole, std::span<const MemberPick> picks)
      : m_root(root), m_whole(whole), m_picks(picks) {}

  void scalar(json value) override {
    if (m_skipped == 0) {
      if (json* slot = choose().slot) {
        *slot = std::move(value);
      }
    }
  }
  void key(std::string& key) override {
    if (m_skipped == 0) {
      m_key = std::move(key);
    }
  }
  void open(bool array) override {
    if (m_skipped > 0) {
      ++m_skipped;
      return;
    }
    const Choice choice = choose();
    if (choice.slot == nullptr) {
      m_skipped = 1;
      return;
    }
    *choice.slot = array ? json::array() : json::object();
    m_frames.push_back(Frame{choice.slot, choice.whole, choice.picks});
  }
  void close() override {
    if (m_skipped > 0) {
      --m_skipped;
    } else {
      m_frames.pop_back();
    }
  }

private:
  struct Frame {
    json* node;
    bool whole;
    std::span<const MemberPick> picks;
  };
  struct Choice {
    json* slot = nullptr; // where the next value goes; nullptr: it is not built
    bool whole = false;
    std::span<const MemberPick> picks;
  };

  Choice choose() {
    if (m_frames.empty()) {
      return {&m_root, m_whole, m_picks};
    }
    Frame& frame = m_frames.back();
    if (frame.node->is_array()) {
      if (!frame.whole) {
        return {};
      }
      frame.node->push_back(nullptr);
      return {&frame.node->back(), true, {}};
    }
    if (frame.whole) {
      return {&(*frame.node)[m_key], true, {}};
    }
    for (const MemberPick& pick : frame.picks) {
      if (pick.key == m_key) {
        return {&(*frame.node)[m_key], false, pick.inner};
      }
    }
    return {};
  }

  json& m_root;
  bool m_whole;
  std::span<const MemberPick> m_picks;
  std::vector<Frame> m_frames;
  std::string m_key;
  size_t m_skipped = 0; // depth inside a container that is not built
};

// What one pass over the request builds besides its plain fields: the id, or `params`.
struct Pass {
  bool id = false;
  json* params = nullptr; // built here when set
  bool whole_params = false;
  std::span<const MemberPick> picks;
};

// Reads the request while the parser walks the text: a wrong member fails at once, without
// reading the rest. Members are built only as far as the pass asks: the id as its echo text,
// `params` (in a pass of its own, once the method is known) as a generic value.
class RequestReader final : public nlohmann::json_sax<json> {
public:
  RequestReader(const char* base, const char** track, Pass pass)
      : m_base(base), m_track(track), m_pass(pass) {}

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

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& val) override {
    if (m_depth > 1) {
      if (m_sink != nullptr) {
        m_sink->key(val);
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
          fmt::format("invalid type: {}, expected struct Request", json_reading::describe_found(value)));
    }
    if (m_depth > 1) {
      if (m_sink != nullptr) {
        m_sink->scalar(std::move(value));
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
      if (m_pass.id) {
        m_request.id = json_writer::compact(value);
      }
      return true;
    case Field::params:
      if (m_pass.params != nullptr) {
        *m_pass.params = std::move(value);
      }
      return true;
    case Field::ignored:
      return true;
    }
    return true;
  }

  bool open(bool array) {
    if (m_depth == 0) {
      m_array_form = array;
      m_depth = 1;
      return true;
    }
    if (m_depth == 1) {
      if (!begin_member_value()) {
        return false;
      }
      if (m_field == Field::jsonrpc || m_field == Field::method) {
        return wrong_type(array ? json::array() : json::object(), "a string");
      }
      m_sink = nullptr;
      if (m_field == Field::id && m_pass.id) {
        m_sink = &m_id_text.emplace();
      } else if (m_field == Field::params && m_pass.params != nullptr) {
        m_sink = &m_params_tree.emplace(*m_pass.params, m_pass.whole_params, m_pass.picks);
      }
    }
    if (m_sink != nullptr) {
      m_sink->open(array);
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
    if (m_sink != nullptr) {
      m_sink->close();
      if (m_depth == 1) {
        if (m_field == Field::id) {
          m_request.id = m_id_text->take();
        }
        m_sink = nullptr;
      }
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

  bool wrong_type(const json& found, std::string_view expected) {
    return fail_here(
        fmt::format("invalid type: {}, expected {}", json_reading::describe_found(found), expected));
  }

  bool fail_here(std::string message) {
    m_error = std::move(message);
    m_error_pos = static_cast<size_t>(*m_track - m_base);
    return false;
  }

  const char* m_base;
  const char** m_track;
  Pass m_pass;
  Request m_request;
  std::string m_error;
  size_t m_error_pos = 0;
  size_t m_depth = 0;
  bool m_array_form = false;
  size_t m_elements = 0;
  Field m_field = Field::ignored;
  std::array<bool, 4> m_seen{};
  bool m_has_method = false;
  bool m_complete = false; // the request's closing bracket has been read
  ValueSink* m_sink = nullptr; // takes the events of the member value being read, if anyone does
  std::optional<CanonicalText> m_id_text;
  std::optional<PickedTree> m_params_tree;
};

// One pass of the reader over the whole text; the reader tells what it found.
bool read_pass(std::string_view text, RequestReader& reader, const char*& track) {
  return json::sax_parse(json_reading::TrackingIterator(text.data(), &track),
                         json_reading::TrackingIterator(text.data() + text.size(), &track), &reader,
                         json::input_format_t::json, /*strict=*/true);
}

json params_pass(const Request& request, bool whole, std::span<const MemberPick> picks) {
  json params;
  const char* track = request.text.data();
  RequestReader reader(request.text.data(), &track, Pass{false, &params, whole, picks});
  // The text was read once already, so this pass cannot fail; should it, nothing is built.
  if (!read_pass(request.text, reader, track)) {
    return nullptr;
  }
  return params;
}

} // namespace

Result<Request> read_request(std::string_view text) {
  // nlohmann skips a byte-order mark by itself; here it is not white space but a stray character.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail("expected value" + json_reading::position_suffix(text, 1));
  }
  const char* track = text.data();
  RequestReader reader(text.data(), &track, Pass{true, nullptr, false, {}});
  if (!read_pass(text, reader, track)) {
    return fail(reader.error() + json_reading::position_suffix(text, reader.error_pos()));
  }
  // nlohmann takes a NUL byte for the end of the input; what follows it was never looked at.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("trailing characters" + json_reading::position_suffix(text, nul + 1));
  }
  Request request = std::move(reader.request());
  request.text = text;
  return request;
}

json read_params(const Request& request) { return params_pass(request, true, {}); }

json read_params(const Request& request, std::span<const MemberPick> picks) {
  return params_pass(request, false, picks);
}

Response success_response(std::string id, json result) {
  return Response{std::move(id), std::move(result), false};
}

Response error_response(std::string id, int32_t code, std::string message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  return Response{std::move(id), std::move(error), true};
}

std::string response_text(const Response& response) {
  // "error" < "id" < "jsonrpc" < "result": the byte order every object is written in.
  const std::string body = json_writer::compact(response.result);
  if (response.is_error) {
    return R"({"error":)" + body + R"(,"id":)" + response.id + R"(,"jsonrpc":"2.0"})";
  }
  std::string text;
  // room for the line feed that ends the line, too
  text.reserve(response.id.size() + body.size() + 40);
  text += R"({"id":)";
  text += response.id;
  text += R"(,"jsonrpc":"2.0","result":)";
  text += body;
  text += '}';
  return text;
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
