#pragma once
#include "common/file_io.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Launch at login. On this platform the login start is an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/com.morvent.zelvoaibridge.desktop (else $HOME/.config/autostart/...)
// with Type=Application, Name=Zelvo AI Bridge and the start command as its Exec= line.
namespace platform {

inline constexpr const char* k_autostart_entry_name = "com.morvent.zelvoaibridge.desktop";
inline constexpr const char* k_autostart_display_name = "Zelvo AI Bridge";

// Where the entry lives; fails when neither XDG_CONFIG_HOME nor HOME is an absolute path.
[[nodiscard]] Result<std::filesystem::path> autostart_entry_path();

// The running executable (/proc/self/exe); the failure carries the system's text.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// One argument quoted for an Exec= line: in double quotes with " ` $ \ escaped by a backslash,
// "%" doubled, then the key file's own escapes (backslash, line breaks, tab) applied on top, so
// that a desktop-entry reader hands back exactly `argument`.
std::string quote_exec_argument(std::string_view argument);

// The launch-at-login plug-in's basic operations for one program and its start arguments.
class LaunchAtLogin {
public:
  explicit LaunchAtLogin(std::vector<std::string> arguments) : m_arguments(std::move(arguments)) {}

  // Writes the entry with "Exec=<program path> <arguments joined by blanks>", path unquoted.
  [[nodiscard]] Result<void> enable() const;
  // Deletes the entry; an entry that is not there is a failure with the system's text.
  [[nodiscard]] Result<void> disable() const;

private:
  std::vector<std::string> m_arguments;
};

// The entry's folder, opened for replacing the entry (the counterpart of opening the Run key
// with the right to set values). Created when missing.
class AutostartFolder {
public:
  // Fails with the system's text when the folder cannot be created, opened or written to.
  [[nodiscard]] static Result<AutostartFolder> open();
  AutostartFolder(AutostartFolder&& other) noexcept = default;
  AutostartFolder& operator=(AutostartFolder&&) = delete;

  // Replaces the whole entry (temporary file, then rename) with one whose Exec= line is
  // `exec_value` as given. Clears a user's Hidden=true or X-GNOME-Autostart-enabled=false.
  [[nodiscard]] Result<void> write_entry(std::string_view exec_value) const;

private:
  explicit AutostartFolder(file_io::Fd fd) : m_fd(std::move(fd)) {}
  file_io::Fd m_fd;
};

} // namespace platform
