#pragma once
#include <filesystem>
#include <optional>

namespace platform {

// The user's roaming application-data folder: $XDG_CONFIG_HOME when it is an absolute path,
// else $HOME/.config when $HOME is absolute; nothing when neither is.
std::optional<std::filesystem::path> roaming_app_data();

// The user's local data folder for per-user secrets: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share; nothing when neither is.
std::optional<std::filesystem::path> local_data();

// The path of the running executable (/proc/self/exe), or nothing.
std::optional<std::filesystem::path> current_exe();

// The server program's file name on this platform.
inline constexpr const char* k_server_exe_name = "zelvoai-mcp";

} // namespace platform
