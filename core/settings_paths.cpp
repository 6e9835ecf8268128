/*
 * Builds this program's and ZelvoConnect's config.json paths, both rooted in the roaming
 * application-data folder.
 */
#include "core/settings_paths.hpp"

#include "platform/paths.hpp"

namespace {

namespace fs = std::filesystem;

// Falls back to the working directory when no roaming folder is known.
fs::path roaming_or_here() {
  return platform::roaming_app_data().value_or(fs::path("."));
}

} // namespace

fs::path settings_dir() {
  return roaming_or_here() / "Zelvo AI Bridge";
}

fs::path config_path() {
  return settings_dir() / "config.json";
}

fs::path zelvo_connect_path() {
  return roaming_or_here() / "ZelvoConnect" / "config.json";
}
