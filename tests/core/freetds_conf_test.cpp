// The process's own freetds.conf: in memory only, written once, only ever appended to, and no
// configured host or instance text can add lines of its own.
#include "core/freetds_conf.hpp"
#include "core/mssql_session.hpp"
#include "tests/sqlserver/sample_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

std::vector<std::string> environment() {
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    variables.emplace_back(*e);
  }
  std::sort(variables.begin(), variables.end());
  return variables;
}

// What `program path` prints on stdout, and its exit status.
std::pair<std::string, int> output_of(const char* program, const std::string& path) {
  ChildOptions options;
  options.pipe_stdin = false;
  options.stderr_to = ChildOptions::Stderr::discard;
  const Child child = start_child(program, {program, path}, options);
  if (child.pid < 0) {
    ADD_FAILURE() << "cannot start " << program;
    return {"", -1};
  }
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(child.from_child, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(child.from_child);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(FreetdsConf, LivesInMemoryRequiresEncryptionAndStaysInThisProcess) {
  const auto path = freetds_conf::ensure();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(freetds_conf::ensure().value(), *path); // once per process
  EXPECT_THAT(path->string(), testing::MatchesRegex("/proc/self/fd/[0-9]+"));
  EXPECT_THAT(fs::read_symlink(*path).string(), StartsWith("/memfd:freetds.conf"));
  EXPECT_THAT(read_file(*path), StartsWith("[global]\n"
                                           "\ttds version = 7.4\n"
                                           "\tencryption = require\n"
                                           "\ttext size = 2147483647\n"));
  // A program this process starts has no such descriptor (and so cannot read or keep the file).
  const auto [text, status] = output_of("/bin/cat", path->string());
  EXPECT_EQ(text, "");
  EXPECT_NE(status, 0);
}

TEST(FreetdsConf, CarriesOnlyValuesItsReaderGivesBackUnchanged) {
  struct ValueCase {
    std::string value;
    bool carried;
  } const cases[] = {
      {"SQLEXPRESS", true},
      {"JTL WAWI", true},
      {"srv-01.firma.de", true},
      {"Überall", true},
      {"", false},
      {"a\nencryption = off", false}, // a line of its own
      {"a\rb", false},
      {"a\tb", false}, // folded into a space
      {"a  b", false}, // folded into one space
      {" a", false},   // trimmed
      {"a ", false},
      {"a;b", false}, // comment
      {"a#b", false},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false}, // the rest would be read as a line of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 30));
    EXPECT_EQ(freetds_conf::carries_unchanged(c.value), c.carried);
  }
}

TEST(FreetdsConf, SectionsAreAppendedOnceAndReused) {
  const auto path = freetds_conf::ensure();
  ASSERT_TRUE(path) << path.error();
  const auto first = freetds_conf::section_for("10.0.0.5", 1433, "ERSTE");
  const auto again = freetds_conf::section_for("10.0.0.5", 1433, "ERSTE");
  const auto other = freetds_conf::section_for("10.0.0.5", 1434, "ERSTE");
  const auto plain = freetds_conf::section_for("10.0.0.5", 1433, "");
  ASSERT_TRUE(first && again && other && plain);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
  EXPECT_NE(*first, *plain);
  const std::string before = read_file(*path);
  EXPECT_THAT(before, HasSubstr("[" + *first +
                                "]\n\thost = 10.0.0.5\n\tport = 1433\n"
                                "\tinstance = ERSTE\n"));
  const std::string plain_section = "[" + *plain + "]\n\thost = 10.0.0.5\n\tport = 1433\n";
  const auto at = before.find(plain_section);
  ASSERT_NE(at, std::string::npos);
  EXPECT_THAT(before.substr(at + plain_section.size()), testing::Not(testing::StartsWith("\t")));
  const auto injected =
      freetds_conf::section_for("10.0.0.5", 1433, "X\n[global]\nencryption = off");
  ASSERT_FALSE(injected);
  EXPECT_FALSE(freetds_conf::section_for("h\n\tinstance = Y", 1433, "X"));
  const std::string after = read_file(*path);
  EXPECT_EQ(after, before); // nothing written for a refused value
  EXPECT_EQ(after.find("[global]"), after.rfind("[global]"));
}

// Each connection reads the file afresh: a section added after earlier connections is found,
// nothing on disk is needed while the program runs, a cleaner of the temporary folder cannot
// take it away, and the environment that other threads read stays as it was.
TEST(FreetdsConf, ConnectionsNeedNoFileOnDiskAndLeaveTheEnvironmentAlone) {
  TempHome home;
  const fs::path tmp = home.root() / "tmp";
  fs::create_directories(tmp);
  home.set_env("TMPDIR", tmp.string());
  // A freetds.conf of the user's own is never read for our connections.
  home.write_file(home.root() / "user.conf", "[global]\n\tencryption = off\n\ttext size = 100\n");
  home.set_env("FREETDSCONF", (home.root() / "user.conf").string());
  sample_sql::ServerOptions options;
  options.users = {{"zelvo", "geheim", ""}};
  auto server = sample_sql::SampleServer::start(std::move(options));
  ASSERT_TRUE(server) << server.error();
  const auto environment_before = environment();

  MssqlConfig settings;
  settings.host = "127.0.0.1";
  settings.port = (*server)->port();
  settings.username = "zelvo";
  settings.password = "geheim";
  for (const std::string instance : {"", "ERSTE", "ZWEITE"}) {
    SCOPED_TRACE(instance);
    settings.instance = instance;
    auto session = connect(settings);
    ASSERT_TRUE(session) << session.error();
    for (const auto& entry : fs::directory_iterator(tmp)) {
      fs::remove_all(entry.path()); // as a cleaner of the temporary folder would
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(environment(), environment_before);
  const auto sessions = (*server)->sessions();
  ASSERT_EQ(sessions.size(), 3u);
  for (size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_TRUE(sessions[i].tls_whole_session) << i;
    EXPECT_THAT(sessions[i].batches, testing::Contains(HasSubstr("2147483647"))) << i;
  }
  EXPECT_EQ(sessions[1].instance, "ERSTE");
  EXPECT_EQ(sessions[2].instance, "ZWEITE");
}

} // namespace
