#include "mcp/protocol.hpp"

#include "common/json_writer.hpp"
#include "common/strict_json.hpp"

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

// What MCP clients can rely on: 127 nested containers are read, the 128th is refused.
constexpr size_t k_max_depth = 127;

// The request's members as the reader fills them: `id` and `params` go to whichever sink the
// pass gives them, or are passed over.
struct RequestFields {
  std::optional<std::string> jsonrpc;
  strict_json::AnyValue id;
  std::string method;
  strict_json::AnyValue params;
};

using strict_json::Presence;
constexpr strict_json::Field k_request_fields[] = {
    strict_json::field<&RequestFields::jsonrpc>("jsonrpc", Presence::optional),
    strict_json::field<&RequestFields::id>("id"),
    strict_json::field<&RequestFields::method>("method", Presence::required),
    strict_json::field<&RequestFields::params>("params"),
};
constexpr strict_json::Record<RequestFields> k_request("struct Request", k_request_fields);
constexpr strict_json::Rules k_rules{.max_depth = k_max_depth,
                                     .value_position = strict_json::ValuePosition::parser_position,
                                     .stop_at_extra_element = true};

// Writes a value as its events arrive, in the compact form that answers echo it in: the members
// of every object sorted by key, of a repeated key only the last. Arrays are written straight
// into the text around them; only an object's members wait, each as its finished text, until
// the object closes and their order is known.
class CanonicalText final : public strict_json::ValueSink {
public:
  void scalar(json value) override { next() += json_writer::compact(value); }
  void key(std::string& key) override {
    m_frames.back().members.push_back(Member{std::move(key), {}});
  }
  void open(bool array) override {
    if (m_frames.capacity() == 0) {
      m_frames.reserve(k_max_depth + 1);
    }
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
  // The text written, empty when no value came.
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
class PickedTree final : public strict_json::ValueSink {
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

json params_pass(const Request& request, bool whole, std::span<const MemberPick> picks) {
  json params;
  PickedTree tree(params, whole, picks);
  RequestFields fields;
  fields.params.sink = &tree;
  // The text was read once already, so this pass cannot fail; should it, nothing is built.
  if (!strict_json::read_text(request.text, k_request, fields, k_rules)) {
    return nullptr;
  }
  return params;
}

} // namespace

Result<Request> read_request(std::string_view text) {
  CanonicalText id;
  RequestFields fields;
  fields.id.sink = &id;
  if (auto read = strict_json::read_text(text, k_request, fields, k_rules); !read) {
    return fail(strict_json::describe(read.error()) +
                strict_json::position_text(text, read.error().offset));
  }
  Request request;
  request.jsonrpc = std::move(fields.jsonrpc);
  request.method = std::move(fields.method);
  if (std::string id_text = id.take(); !id_text.empty()) {
    request.id = std::move(id_text);
  }
  request.text = text;
  return request;
}

json read_params(const Request& request) {
  return params_pass(request, true, {});
}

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
