#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

// XDG base directories count only when they are absolute; the freedesktop.org rules say a
// relative value is to be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  std::filesystem::path path(value);
  if (!path.is_absolute()) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* below_home) {
  if (auto dir = absolute_env(variable)) {
    return dir;
  }
  if (auto home = absolute_env("HOME")) {
    return *home / below_home;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> roaming_app_data() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    return std::nullopt;
  }
  return exe;
}

} // namespace platform
