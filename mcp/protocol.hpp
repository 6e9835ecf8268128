#pragma once
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One incoming JSON-RPC message.
struct Request {
  std::optional<std::string> jsonrpc; // read, never compared
  nlohmann::json id;                  // null when absent or null: a notification
  std::string method;
  nlohmann::json params; // null when absent
  bool is_notification() const { return id.is_null(); }
};

// Reads one already trimmed line as a Request: exactly one JSON value, at most 127 nested
// containers, object or array form. Errors read like "missing field `method` at line 1 column 2".
Result<Request> read_request(std::string_view text);

nlohmann::json success_response(nlohmann::json id, nlohmann::json result);
nlohmann::json error_response(nlohmann::json id, int32_t code, std::string message);
// {"content":[{"text":…,"type":"text"}],"isError":…}
nlohmann::json tool_result(std::string text, bool is_error);
