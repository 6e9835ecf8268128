#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A fresh HOME with empty XDG folders for one test, removed afterwards; the ZELVOAI_ variables
// and the other variables a test may set through set_env() are put back as they were.
class TempHome {
public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path config_home() const { return m_root / ".config"; }
  std::filesystem::path settings_dir() const { return config_home() / "Zelvo AI Bridge"; }
  std::filesystem::path config_file() const { return settings_dir() / "config.json"; }

  void set_env(const std::string& name, const std::optional<std::string>& value);
  void write_file(const std::filesystem::path& path, const std::string& content) const;

private:
  std::filesystem::path m_root;
  std::map<std::string, std::optional<std::string>> m_saved;
};

std::string read_file(const std::filesystem::path& path);
// The names of a folder's entries, in no particular order.
std::vector<std::string> names_in(const std::filesystem::path& dir);
// A file's permission bits (with setuid, setgid and sticky); a failed stat() fails the test.
unsigned mode_of(const std::filesystem::path& path);
