#include "core/audit_log.hpp"
#include "tests/support/temp_home.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testing::_;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

constexpr size_t k_limit = 5'242'880;
constexpr std::string_view k_report = "[zelvoai-mcp] Protokoll nicht schreibbar: ";

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    parts.push_back(part);
  }
  return parts;
}

std::vector<std::string> read_lines(const fs::path& path) {
  return split(read_file(path), '\n');
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> parts = split(line, '\t');
  if (!line.empty() && line.back() == '\t') {
    parts.emplace_back(); // getline drops an empty last field
  }
  return parts;
}

// A file of exactly `size` bytes made of whole lines, so that a torn line shows.
void write_log_of_size(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  std::string text;
  text.reserve(size);
  const std::string line = "2024-01-01 00:00:00\tvorher\tjtl_query\tok\tSELECT 0\n";
  while (text.size() + 2 * line.size() <= size) {
    text += line;
  }
  text += line.substr(0, line.size() - 1); // the last line is padded to the exact size
  text.append(size - text.size() - 1, 'x');
  text += '\n';
  std::ofstream(path, std::ios::binary) << text;
}

class AuditLogTest : public testing::Test {
protected:
  AuditLogTest() { m_config.connections.push_back({"Haupt", {}}); }

  fs::path previous() const {
    fs::path p = audit_path();
    p += ".1";
    return p;
  }

  TempHome m_home;
  Config m_config;
};

TEST_F(AuditLogTest, OffCreatesNothing) {
  m_config.audit_log = false;
  append_audit_line(m_config, "Haupt", "jtl_query", "SELECT 1", "1 Zeilen in 3 ms");
  EXPECT_FALSE(fs::exists(m_home.settings_dir()));
}

TEST_F(AuditLogTest, EveryEntryIsOneLineWithFiveCleanedFields) {
  EXPECT_EQ(audit_path(), m_home.settings_dir() / "zugriffe.log");
  append_audit_line(m_config, "Haupt", "jtl_query", "SELECT name\nFROM tKunde", "3 Zeilen in 4 ms");
  append_audit_line(m_config, " \t ", "jtl_write", "", "abgewiesen: lesend");
  append_audit_line(m_config, "\nFiliale\tNord \n", "cloud", "SELECT a\r\nFROM\tt ", "Fehler: x");
  append_audit_line(m_config, "\u3000", "jtl_query", "\t", "0 Zeilen in 1 ms");

  const std::vector<std::string> lines = read_lines(audit_path());
  ASSERT_EQ(lines.size(), 4u); // a truncating open would keep only the last entry
  EXPECT_THAT(fields(lines[0]), ElementsAre(_, "Haupt", "jtl_query", "3 Zeilen in 4 ms",
                                            "SELECT name FROM tKunde")); // line feed folded
  EXPECT_THAT(fields(lines[1]), ElementsAre(_, "-", "jtl_write", "abgewiesen: lesend", ""));
  EXPECT_THAT(fields(lines[2]), // TAB and LF become blanks, then trimmed; the CR stays
              ElementsAre(_, "Filiale Nord", "cloud", "Fehler: x", "SELECT a\r FROM t "));
  EXPECT_THAT(fields(lines[3]), ElementsAre(_, "-", "jtl_query", "0 Zeilen in 1 ms", " "));

  const std::regex time("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_match(fields(line)[0], time)) << line;
  }
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%d %H:", std::localtime(&t)); // local, not UTC
  EXPECT_THAT(fields(lines[0])[0], StartsWith(std::string(now).substr(0, 11)));
}

// Server messages echo the caller's text: an outcome with TABs and line feeds must not forge
// entries of its own.
TEST_F(AuditLogTest, OutcomeCannotAddFieldsOrEntries) {
  const std::string forged =
      "Fehler: x\n2024-01-01 00:00:00\tHaupt\tjtl_query\t1 Zeilen\tSELECT 1\n ";
  append_audit_line(m_config, "Haupt", "jtl_query", "SELECT 1", forged);
  const std::vector<std::string> lines = read_lines(audit_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(fields(lines[0]),
              ElementsAre(_, "Haupt", "jtl_query",
                          "Fehler: x 2024-01-01 00:00:00 Haupt jtl_query 1 Zeilen SELECT 1  ",
                          "SELECT 1")); // blanks, not trimmed
}

TEST_F(AuditLogTest, RotatesWhenTheLogHasReachedFiveMebibytes) {
  // One byte short: the entry is appended to the same file.
  write_log_of_size(audit_path(), k_limit - 1);
  append_audit_line(m_config, "Haupt", "jtl_query", "SELECT 1", "ok");
  EXPECT_FALSE(fs::exists(previous()));
  EXPECT_GT(fs::file_size(audit_path()), k_limit);

  // Exactly the limit: the old log replaces the older predecessor, the entry starts a new log.
  write_log_of_size(audit_path(), k_limit);
  const std::string full = read_file(audit_path());
  m_home.write_file(previous(), "ganz alt\n");
  append_audit_line(m_config, "Haupt", "jtl_query", "SELECT 2", "ok");
  EXPECT_EQ(read_file(previous()), full);
  const std::vector<std::string> lines = read_lines(audit_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(fields(lines[0]), ElementsAre(_, "Haupt", "jtl_query", "ok", "SELECT 2"));
}

TEST_F(AuditLogTest, AFailureIsOneStderrLineAndNoEntry) {
  const fs::path log = audit_path();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"settings folder is a file",
       [&] { m_home.write_file(m_home.settings_dir(), "kein Ordner"); },
       [&] { EXPECT_EQ(read_file(m_home.settings_dir()), "kein Ordner"); }},
      {"log is a folder", [&] { fs::create_directories(log); },
       [&] { EXPECT_TRUE(fs::is_directory(log)); }},
      {"disk full", // root may write everywhere; /dev/full refuses even root
       [&] {
         fs::create_directories(log.parent_path());
         fs::create_symlink("/dev/full", log);
       },
       [] {}},
      {"rename blocked by a folder zugriffe.log.1",
       [&] {
         write_log_of_size(log, k_limit);
         fs::create_directories(previous() / "inhalt");
       },
       [&] { EXPECT_EQ(fs::file_size(log), k_limit); }}, // no entry, rotation tried next time
      {"read-only log",
       [&] {
         m_home.write_file(log, "");
         fs::permissions(log, fs::perms::owner_read);
       },
       [&] { EXPECT_EQ(fs::file_size(log), 0u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "read-only log" && ::geteuid() == 0) {
      continue; // permissions do not bind root; "disk full" covers the failed write
    }
    std::error_code ec;
    fs::remove_all(m_home.settings_dir(), ec);
    c.arrange();
    testing::internal::CaptureStderr();
    append_audit_line(m_config, "Haupt", "jtl_write", "DELETE FROM t WHERE k = 1",
                      "1 Zeilen geändert");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith(std::string(k_report)));
    EXPECT_GT(err.size(), k_report.size() + 1); // the system's description follows
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.back(), '\n');
    c.check();
    fs::permissions(m_home.settings_dir(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

// A writer's name and how many lines it writes.
struct Writer {
  std::string name;
  int lines;
};

void write_lines(const Config& config, const Writer& w, int first, int count) {
  const std::string padding(180, 'p');
  for (int i = first; i < first + count; ++i) {
    append_audit_line(config, w.name, "jtl_query", fmt::format("SELECT {} /* {} */", i, padding),
                      "ok");
  }
}

// Runs `lines` appends in each of two child processes and each of `threads` threads at once.
// Returns the writers; the children have finished when it returns.
std::vector<Writer> append_from_everywhere(const Config& config, int lines, int threads) {
  std::vector<Writer> writers;
  int go[2];
  EXPECT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const Writer w{fmt::format("prozess{}", p), lines};
    writers.push_back(w);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) {
        ::_exit(2);
      }
      write_lines(config, w, 0, w.lines);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  std::latch ready(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    writers.push_back({fmt::format("faden{}", t), lines});
    pool.emplace_back([&config, &ready, w = writers.back()] {
      ready.arrive_and_wait();
      write_lines(config, w, 0, w.lines);
    });
  }
  ready.arrive_and_wait();
  EXPECT_EQ(::write(go[1], "xx", 2), 2); // both children start with the threads
  ::close(go[1]);
  for (auto& thread : pool) {
    thread.join();
  }
  for (const pid_t pid : children) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  return writers;
}

// Sequence numbers per writer over the given files; fails on a torn or repeated line.
std::map<std::string, std::set<int>> entries(const std::vector<fs::path>& files) {
  const std::regex sql("SELECT (\\d+) /\\* p{180} \\*/");
  std::map<std::string, std::set<int>> seen;
  for (const auto& file : files) {
    if (!fs::exists(file)) {
      continue;
    }
    for (const auto& line : read_lines(file)) {
      const std::vector<std::string> f = fields(line);
      if (f.size() == 5 && f[1] == "vorher" && f[4].starts_with("SELECT 0")) {
        continue; // the filling written before the writers started
      }
      std::smatch m;
      if (f.size() != 5 || f[2] != "jtl_query" || f[3] != "ok" || !std::regex_match(f[4], m, sql)) {
        ADD_FAILURE() << "torn line in " << file << ": " << line.substr(0, 120);
        continue;
      }
      EXPECT_TRUE(seen[f[1]].insert(std::stoi(m[1])).second) << "twice: " << line;
    }
  }
  return seen;
}

TEST_F(AuditLogTest, ProcessesAndThreadsAppendWithoutLosingOrTearingLines) {
  testing::internal::CaptureStderr();
  const std::vector<Writer> writers = append_from_everywhere(m_config, 1500, 8);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_LT(fs::file_size(audit_path()), k_limit); // no rotation in this test
  const auto seen = entries({audit_path()});
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(seen.count(w.name), 1u);
    EXPECT_EQ(seen.at(w.name).size(), static_cast<size_t>(w.lines));
  }
}

// Rotation is not coordinated, and this is what that may cost. A writer that read the size of
// the full log before another writer rotated it rotates once more: its delete removes the
// zugriffe.log.1 just made (the full log and whatever was appended to it meanwhile), and its
// rename either moves the new, short log to zugriffe.log.1 or, when there is no new log yet,
// fails, so that writer reports and drops its own entry. Losses stay inside that window: a line
// is never torn, each writer reports at most once per crossing of the limit, and once the final
// zugriffe.log exists nothing appended to it is lost.
TEST_F(AuditLogTest, RotationUnderLoadLosesOnlyAroundTheRotation) {
  write_log_of_size(audit_path(), k_limit - 100);
  testing::internal::CaptureStderr();
  const std::vector<Writer> writers = append_from_everywhere(m_config, 300, 8);
  const std::vector<std::string> reports = split(testing::internal::GetCapturedStderr(), '\n');
  EXPECT_LE(reports.size(), writers.size());
  for (const auto& line : reports) {
    EXPECT_THAT(line, StartsWith(std::string(k_report)));
  }
  const Writer after{"danach", 1};
  write_lines(m_config, after, 0, 1);

  ASSERT_TRUE(fs::exists(previous()));
  EXPECT_LT(fs::file_size(audit_path()), k_limit);
  const auto kept = entries({audit_path(), previous()}); // also fails on torn lines
  const auto in_log = entries({audit_path()});
  EXPECT_EQ(in_log.count(after.name), 1u);
  size_t lost = 0;
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    const auto it = kept.find(w.name);
    lost += static_cast<size_t>(w.lines) - (it == kept.end() ? 0 : it->second.size());
    const auto current = in_log.find(w.name);
    if (current != in_log.end()) {
      // From its first line in the final log on, every later line of this writer is there.
      const int first = *current->second.begin();
      EXPECT_EQ(*current->second.rbegin(), w.lines - 1);
      EXPECT_EQ(current->second.size(), static_cast<size_t>(w.lines - first));
    }
  }
  std::cout << "[ Messung  ] bei der Rotation verloren: " << lost << " von " << writers.size() * 300
            << " Zeilen, Meldungen: " << reports.size() << '\n';
}

} // namespace
