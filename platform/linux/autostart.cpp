#include "platform/autostart.hpp"

#include "platform/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {
namespace {

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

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

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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
    return fail(entry->string() + ": " + system_text(errno));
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
  const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(folder->string() + ": " + system_text(errno));
  }
  if (::faccessat(fd, ".", W_OK, 0) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(folder->string() + ": " + system_text(error));
  }
  return AutostartFolder(fd);
}

AutostartFolder::~AutostartFolder() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

AutostartFolder::AutostartFolder(AutostartFolder&& other) noexcept : m_fd(other.m_fd) {
  other.m_fd = -1;
}

Result<void> AutostartFolder::write_entry(std::string_view exec_value) const {
  const std::string text = entry_text(exec_value);
  // The temporary file sits beside the entry so that the rename replaces it in one step; a
  // session reading the folder at login sees the old entry or the new one, never half of one.
  std::string temp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp_name = std::string(".") + k_autostart_entry_name + "." + std::to_string(::getpid()) + "." +
                std::to_string(attempt);
    fd = ::openat(m_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return fail(temp_name + ": " + system_text(errno));
  }
  int error = 0;
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && ::renameat(m_fd, temp_name.c_str(), m_fd, k_autostart_entry_name) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlinkat(m_fd, temp_name.c_str(), 0);
    return fail(std::string(k_autostart_entry_name) + ": " + system_text(error));
  }
  return {};
}

} // namespace platform
