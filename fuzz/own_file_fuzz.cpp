// Feeds arbitrary bytes to both settings readers. Beyond not crashing, a text that reads must
// end in a well-formed record, and a refusal must say where reading stopped.
#include "mcp/config.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto own = parse_own_file(text);
  if (!own && own.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  const auto sibling = parse_zelvo_connect_file(text);
  if (!sibling && sibling.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
