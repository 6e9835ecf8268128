// Any bytes as one input line: the reader must neither crash nor recurse, and whatever it accepts
// must survive being written compactly and read again unchanged.
#include "common/json_writer.hpp"
#include "mcp/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
constexpr MemberPick k_inner[] = {{"a"}, {"sql"}};
constexpr MemberPick k_picks[] = {{"arguments", k_inner}, {"name"}};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = read_request(text);
  if (!request) {
    if (request.error().find(" at line ") == std::string::npos) {
      std::abort(); // every description carries its position
    }
    return 0;
  }
  // building only some members must hold up on any input as well
  (void)read_params(*request, k_picks);
  nlohmann::json again = nlohmann::json::object();
  again["method"] = request->method;
  again["params"] = read_params(*request);
  if (request->jsonrpc) {
    again["jsonrpc"] = *request->jsonrpc;
  }
  // The id is already text in its written form; it goes in as it is.
  std::string written = json_writer::compact(again);
  written.insert(1, R"("id":)" + request->id + ",");
  const auto reread = read_request(written);
  if (!reread || reread->method != request->method || reread->jsonrpc != request->jsonrpc ||
      reread->id != request->id ||
      json_writer::compact(read_params(*reread)) != json_writer::compact(read_params(*request))) {
    std::abort();
  }
  return 0;
}
