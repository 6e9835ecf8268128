// Any bytes as one input line: the reader must neither crash nor recurse, and whatever it accepts
// must survive being written compactly and read again unchanged.
#include "common/json_writer.hpp"
#include "mcp/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = read_request(text);
  if (!request) {
    if (request.error().find(" at line ") == std::string::npos) {
      std::abort(); // every description carries its position
    }
    return 0;
  }
  nlohmann::json again = nlohmann::json::object();
  again["method"] = request->method;
  again["id"] = request->id;
  again["params"] = request->params;
  if (request->jsonrpc) {
    again["jsonrpc"] = *request->jsonrpc;
  }
  const auto reread = read_request(jsonw::compact(again));
  if (!reread || reread->method != request->method || reread->jsonrpc != request->jsonrpc ||
      jsonw::compact(reread->id) != jsonw::compact(request->id) ||
      jsonw::compact(reread->params) != jsonw::compact(request->params)) {
    std::abort();
  }
  return 0;
}
