#include "platform/autostart.hpp"

#include "common/errno_text.hpp"
#include "platform/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

std::filesystem::path autostart_folder_of(const std::filesystem::path& config_home) {
  return config_home / "autostart";
}

Result<std::filesystem::path> autostart_folder() {
  const auto config_home = roaming_app_data();
  if (!config_home) {
    return fail("weder XDG_CONFIG_HOME noch HOME ist ein absoluter Pfad");
  }
  return autostart_folder_of(*config_home);
}

std::string entry_text(std::string_view exec_value) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += k_autostart_display_name;
  text += "\nExec=";
  text += exec_value;
  text += "\n";
  return text;
}

} // namespace

Result<std::filesystem::path> autostart_entry_path() {
  auto folder = autostart_folder();
  if (!folder) {
    return fail(folder.error());
  }
  return *folder / k_autostart_entry_name;
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return fail(ec.message());
  }
  return exe;
}

std::string quote_exec_argument(std::string_view argument) {
  // The desktop-entry format quotes like a shell inside double quotes and then applies the key
  // file's string escapes to the whole value, so a literal backslash ends up as four.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
    }
    if (c == '%') {
      quoted += '%'; // "%" starts a field code; "%%" is a literal percent sign
    }
    quoted += c;
  }
  quoted += '"';

  std::string value;
  value.reserve(quoted.size());
  for (const char c : quoted) {
    switch (c) {
    case '\\':
      value += "\\\\";
      break;
    case '\n':
      value += "\\n";
      break;
    case '\t':
      value += "\\t";
      break;
    case '\r':
      value += "\\r";
      break;
    default:
      value += c;
    }
  }
  return value;
}

Result<void> LaunchAtLogin::enable() const {
  const auto exe = executable_path();
  if (!exe) {
    return fail("Programmpfad nicht ermittelbar: " + exe.error());
  }
  std::string exec_value = exe->string();
  for (const auto& argument : m_arguments) {
    exec_value += ' ';
    exec_value += argument;
  }
  auto folder = AutostartFolder::open();
  if (!folder) {
    return fail(folder.error());
  }
  return folder->write_entry(exec_value);
}

Result<void> LaunchAtLogin::disable() const {
  const auto entry = autostart_entry_path();
  if (!entry) {
    return fail(entry.error());
  }
  if (::unlink(entry->c_str()) != 0) {
    return fail(entry->string() + ": " + errno_text(errno));
  }
  return {};
}

Result<AutostartFolder> AutostartFolder::open() {
  const auto folder = autostart_folder();
  if (!folder) {
    return fail(folder.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    return fail(folder->string() + ": " + ec.message());
  }
  file_io::Fd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return fail(folder->string() + ": " + errno_text(errno));
  }
  if (::faccessat(fd.get(), ".", W_OK, 0) != 0) {
    return fail(folder->string() + ": " + errno_text(errno));
  }
  return AutostartFolder(std::move(fd));
}

Result<void> AutostartFolder::write_entry(std::string_view exec_value) const {
  // The temporary file sits beside the entry so that the rename replaces it in one step; a
  // session reading the folder at login sees the old entry or the new one, never half of one.
  if (auto written = file_io::replace_file_at(m_fd.get(), k_autostart_entry_name,
                                              entry_text(exec_value), 0644);
      !written) {
    return fail(std::string(k_autostart_entry_name) + ": " + written.error());
  }
  return {};
}

} // namespace platform
