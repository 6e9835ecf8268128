#pragma once
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// One incoming JSON-RPC message. `params` is not built when the request is read: a method builds
// what it reads with read_params(), from `text`, which must therefore outlive the request.
struct Request {
  std::optional<std::string> jsonrpc; // read, never compared
  // The id as answers echo it: compact JSON text with the members of every object sorted and the
  // last of repeated keys kept; "null" when absent or null, which makes a notification.
  std::string id = "null";
  std::string method;
  std::string_view text; // the whole request as read_request() was given it
  bool is_notification() const { return id == "null"; }
};

// Reads one already trimmed line as a Request: exactly one JSON value, at most 127 nested
// containers, object or array form. Errors read like "missing field `method` at line 1 column 2".
Result<Request> read_request(std::string_view text);
// The request views its text, so a temporary one would be gone before read_params() reads it.
Result<Request> read_request(std::string&& text) = delete;

// Which members of an object value to build; `inner` picks among the members of the member's own
// value when that is an object.
struct MemberPick {
  std::string_view key;
  std::span<const MemberPick> inner = {};
};

// The request's `params` (null when absent), built whole.
nlohmann::json read_params(const Request& request);
// The request's `params` with only the picked members built, at every level the picks reach:
// other members are left out, and an array or object that no pick reaches inside comes out empty,
// of its kind. Strings and numbers are always whole.
nlohmann::json read_params(const Request& request, std::span<const MemberPick> picks);

// One answer. response_text() writes {"id":…,"jsonrpc":"2.0","result":…}, or for an error
// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}: the keys in byte order.
struct Response {
  std::string id;        // compact JSON text, as Request::id
  nlohmann::json result; // the result, or for an error the error object
  bool is_error = false;
};

Response success_response(std::string id, nlohmann::json result);
Response error_response(std::string id, int32_t code, std::string message);
// The compact text of the answer, without the line feed that ends it on the wire.
std::string response_text(const Response& response);
// {"content":[{"text":…,"type":"text"}],"isError":…}
nlohmann::json tool_result(std::string text, bool is_error);
