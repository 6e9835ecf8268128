// Feeds arbitrary bytes to both settings readers. Beyond not crashing, a text that reads must
// also be plain JSON to nlohmann, and a refusal must say where reading stopped.
#include "core/settings_file_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Protected passwords are opened with the key below the data folder; point it at nothing so that
// a run never depends on, or touches, the developer's own key.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("XDG_DATA_HOME", "/nonexistent/zelvo-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto own = parse_own_file(text);
  if (!own && own.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  // Whatever the strict reader takes must be plain JSON text as well.
  if (own && (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF") ||
              !nlohmann::json::accept(text))) {
    std::abort();
  }
  const auto sibling = parse_zelvo_connect_file(text);
  if (!sibling && sibling.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
