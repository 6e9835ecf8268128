/*
 * Gives each test its own temporary HOME and a controlled environment, plus small file helpers.
 * The constructor unsets every managed variable through set_env, which remembers each variable's
 * value before its first change, and then points HOME at the new folder. The destructor puts all
 * remembered values back and deletes the folder.
 */
#include "tests/support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace {
const char* const k_managed[] = {"HOME",
                                 "XDG_CONFIG_HOME",
                                 "XDG_DATA_HOME",
                                 "ZELVOAI_MSSQL_HOST",
                                 "ZELVOAI_MSSQL_PORT",
                                 "ZELVOAI_MSSQL_DATABASE",
                                 "ZELVOAI_MSSQL_USER",
                                 "ZELVOAI_MSSQL_PASSWORD",
                                 "ZELVOAI_MSSQL_INSTANCE",
                                 "ZELVOAI_API_BASE_URL",
                                 "ZELVOAI_ALLOW_WRITES",
                                 "ZELVOAI_AUDIT_LOG",
                                 "ZELVOAI_CLOUD_ACCESS",
                                 "ZELVOAI_CLOUD_KEY"};
}

TempHome::TempHome() {
  std::string templ = (std::filesystem::temp_directory_path() / "zelvo-home-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_root = templ;
  for (const char* name : k_managed) {
    set_env(name, std::nullopt);
  }
  // The loop above already saved HOME, so the destructor restores the caller's HOME, not the unset
  // state.
  set_env("HOME", m_root.string());
}

TempHome::~TempHome() {
  for (const auto& [name, value] : m_saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  // Giving the owner full rights on the root first lets remove_all delete it even if a test took
  // those rights away; ec keeps the destructor from throwing.
  std::filesystem::permissions(m_root, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_root, ec);
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change records the old value, so setting a variable twice still restores what
  // it held before the test.
  if (!m_saved.count(name)) {
    const char* old = std::getenv(name.c_str());
    m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void TempHome::write_file(const std::filesystem::path& path, const std::string& content) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file-type bits, so a regular file with mode 0100640 gives 0640. After a
  // failed stat, st stays zeroed and 0 comes back.
  return st.st_mode & 07777;
}
