// zelvoai-mcp as an MCP client runs it: a child process with pipes on stdin, stdout and stderr.
#include "tests/support/child_process.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

struct ServerRun {
  int exit_code = -1; // -1: did not exit normally
  std::string out;
  std::vector<std::string> log; // stderr lines, prefix removed where present
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) {
      break;
    }
    start = lf + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

enum class Stdout { read, closed };

// Starts the program with `args` (argv[0] first), feeds it `input`, then closes its stdin and
// collects everything it writes until it exits. A run that takes longer than a minute is killed.
ServerRun run_server(const std::vector<std::string>& args, const std::string& input,
                     Stdout stdout_mode = Stdout::read) {
  int spawned = 0;
  const Child child = start_child(ZELVOAI_MCP_PATH, args, ChildOptions{}, &spawned);
  ServerRun run;
  if (child.pid < 0) {
    ADD_FAILURE() << "posix_spawn: " << spawned;
    return run;
  }
  const pid_t pid = child.pid;
  int from_child = child.from_child;
  int errors = child.errors;
  int to_child = child.to_child;
  if (stdout_mode == Stdout::closed) {
    ::close(from_child);
    from_child = -1;
  }
  ::fcntl(to_child, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  std::string err_text;
  size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (from_child >= 0 || errors >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "zelvoai-mcp did not finish";
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{to_child, POLLOUT, 0}, {from_child, POLLIN, 0}, {errors, POLLIN, 0}};
    if (::poll(fds, 3, 1000) < 0) {
      continue;
    }
    if (to_child >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(to_child, input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
      if (written == input.size() || (n < 0 && errno == EPIPE)) {
        ::close(to_child);
        to_child = -1;
      }
    }
    const auto drain = [](int& fd, short revents, std::string* into) {
      if (fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) {
        return;
      }
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(from_child, fds[1].revents, &run.out);
    drain(errors, fds[2].revents, &err_text);
  }
  if (to_child >= 0) {
    ::close(to_child);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (const auto& line : split_lines(err_text)) {
    const std::string prefix = "[zelvoai-mcp] ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << "stderr line without prefix: " << line;
    run.log.push_back(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : line);
  }
  return run;
}

ServerRun serve_input(const std::string& input) {
  return run_server({"zelvoai-mcp"}, input);
}

// A running zelvoai-mcp that a test talks to line by line. Its stderr goes into a pipe that the
// test reads only when it says so, or into a file. Every wait has a bound.
class LiveServer {
public:
  explicit LiveServer(const std::optional<std::filesystem::path>& stderr_file = std::nullopt) {
    ChildOptions options;
    if (stderr_file) {
      options.stderr_to = ChildOptions::Stderr::append_to_file;
      options.stderr_file = *stderr_file;
    }
    const Child child = start_child(ZELVOAI_MCP_PATH, {"zelvoai-mcp"}, options);
    EXPECT_GE(child.pid, 0);
    m_pid = child.pid;
    m_in = child.to_child;
    m_out = child.from_child;
    m_err = child.errors;
    ::fcntl(m_in, F_SETFL, O_NONBLOCK);
    ::fcntl(m_out, F_SETFL, O_NONBLOCK);
    if (m_err >= 0) {
      ::fcntl(m_err, F_SETFL, O_NONBLOCK);
    }
  }
  ~LiveServer() {
    if (!m_ended && m_pid > 0) { // kill(-1) would reach every process of ours
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    for (const int fd : {m_in, m_out, m_err}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  int stderr_capacity() const { return ::fcntl(m_err, F_GETPIPE_SZ); }

  // False when the server has not taken it all within the bound.
  bool send(const std::string& text) {
    size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + k_bound;
    while (done < text.size() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      pollfd p{m_in, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    return done == text.size();
  }
  void close_input() {
    ::close(m_in);
    m_in = -1;
  }

  // The next answer line on stdout, without its line feed.
  std::optional<std::string> answer() {
    const auto deadline = std::chrono::steady_clock::now() + k_bound;
    while (true) {
      if (const auto lf = m_stdout.find('\n'); lf != std::string::npos) {
        std::string line = m_stdout.substr(0, lf);
        m_stdout.erase(0, lf + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() > deadline || !read_some(m_out, m_stdout, 100)) {
        return std::nullopt;
      }
    }
  }

  // What the stderr pipe holds right now.
  std::string stderr_now() {
    std::string text;
    int waiting = 0;
    while (::ioctl(m_err, FIONREAD, &waiting) == 0 && waiting > 0 && read_some(m_err, text, 0)) {
    }
    return text;
  }
  // Everything up to the end of stderr, once the server has ended or is ending.
  std::string stderr_to_end() {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + k_bound;
    while (std::chrono::steady_clock::now() < deadline && read_some(m_err, text, 100)) {
    }
    return text;
  }

  // The exit code, or -signal; nullopt when the server did not end within the bound.
  std::optional<int> wait() {
    const auto deadline = std::chrono::steady_clock::now() + k_bound;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::optional<int> end_by(int signal) {
    if (m_pid <= 0) {
      return std::nullopt;
    }
    ::kill(m_pid, signal);
    return wait();
  }

private:
  static constexpr std::chrono::seconds k_bound{20};

  // Appends what one read gives after waiting up to `wait_ms`; false at the end of the stream.
  static bool read_some(int fd, std::string& into, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) == 0) {
      return true;
    }
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }

  pid_t m_pid = -1;
  bool m_ended = false;
  int m_in = -1;
  int m_out = -1;
  int m_err = -1;
  std::string m_stdout;
};

const std::string k_parse_error =
    R"({"error":{"code":-32700,"message":"Ungültiges JSON"},"id":null,"jsonrpc":"2.0"})";

std::string pong(const std::string& id) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
}

std::string ping(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
}

class ServerProcess : public testing::Test {
protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); } // the child may stop reading early

  std::string start_line(int connections) const {
    return "zelvo-ai-bridge 0.3.1 gestartet — " + std::to_string(connections) +
           " Verbindung(en), MSSQL-Zugang aus: eigene Konfiguration";
  }
  std::string expected_in() const { return "Erwartet in: " + m_home.config_file().string(); }

  TempHome m_home;
};

const char* const k_no_connection =
    "Keine Datenbankverbindung konfiguriert. Die Werkzeuge melden das beim Aufruf.";

TEST_F(ServerProcess, NothingConfiguredStartsWithWarningsAndEndsWithTheInput) {
  for (const std::string input : {"", "\n \t\r\n\n"}) {
    SCOPED_TRACE(testing::PrintToString(input));
    const ServerRun run = serve_input(input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.log,
                ElementsAre(start_line(1), k_no_connection, expected_in(), "Verbindung beendet."));
  }
}

TEST_F(ServerProcess, WarningsOnlyWhenNoConnectionHasServerAndUser) {
  m_home.write_file(m_home.config_file(), R"({"connections":[
      {"name":"A","mssql":{"host":"db1","username":"sa"}},
      {"name":"B","mssql":{"host":"db2"}}]})");
  EXPECT_THAT(serve_input("").log, ElementsAre(start_line(2), "Verbindung beendet."));

  m_home.write_file(m_home.config_file(), R"({"connections":[
      {"name":"A","mssql":{"host":"db1"}},{"name":"B","mssql":{"host":"db2"}}]})");
  EXPECT_THAT(serve_input("").log,
              ElementsAre(start_line(2), k_no_connection, expected_in(), "Verbindung beendet."));
}

TEST_F(ServerProcess, AnswersEveryLineAsTheProtocolSays) {
  const std::string input =
      ping("1") + "\r\n" +                                      // CRLF like LF
      "\n  \t\n" +                                              // blank lines skipped
      "\t " + ping("2") + "  \n" +                              // spaces and tabs around
      "\xEF\xBB\xBF" + ping("3") + "\n" +                       // BOM: unreadable
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})" + "\n" + // notification
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" + "[" + ping("4") + "," +
      ping("5") + "]\n" +                                // batch: one error
      R"({"jsonrpc":"2.0","id":6,"result":{}})" + "\n" + // a response sent back
      ping("7") + std::string(1, '\0') + "\n" +          // NUL byte
      ping("1e400") + "\n" +                             // number out of range
      ping(R"("\ud800")") + "\n" +                       // lone surrogate
      ping("18446744073709551616") + "\n" +              // read as a double
      ping(R"("s\u00e4\"")") + "\n" + ping("-12") + "\n" + ping("2.50") + "\n" + ping("true") +
      "\n" + ping(R"({"z":[1,{}],"a":null})") + "\n" + ping("[false]") + "\n" +
      ping("99"); // last line without a line feed
  const ServerRun run = serve_input(input);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            join_lines({pong("1"), pong("2"), k_parse_error, k_parse_error, k_parse_error,
                        k_parse_error, k_parse_error, k_parse_error, pong("1.8446744073709552e19"),
                        pong("\"sä\\\"\""), pong("-12"), pong("2.5"), pong("true"),
                        pong(R"({"a":null,"z":[1,{}]})"), pong("[false]"), pong("99")}));
  EXPECT_THAT(run.log, testing::IsSupersetOf({"Hinweis empfangen: ping",
                                              "Hinweis empfangen: notifications/initialized"}));
  EXPECT_THAT(run.log, testing::Contains(HasSubstr("Unlesbare Nachricht: number out of range")));
  EXPECT_THAT(run.log, testing::Contains(HasSubstr("Unlesbare Nachricht: missing field `method`")));
  EXPECT_EQ(run.log.back(), "Verbindung beendet.");
}

TEST_F(ServerProcess, SurvivesHugeLinesAndDeepNesting) {
  const std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
                           std::string(50u << 20, 'x') + "\"}}";
  const std::string deep = R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" +
                           std::string(10000, '[') + std::string(10000, ']') + "}";
  const ServerRun run = serve_input(huge + "\n" + deep + "\n" + ping("3") + "\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, join_lines({pong("1"), k_parse_error, pong("3")}));
  EXPECT_THAT(run.log, testing::Contains(HasSubstr("recursion limit exceeded at line 1 column")));
}

// MCP clients refuse lines above 10 MiB and end the session with them; a query over long HTML
// texts (as JTL keeps its article descriptions) must still come back as one line they take.
TEST_F(ServerProcess, ALargeResultIsCutToFitOneLineAndTheSessionGoesOn) {
  using nlohmann::json;
  const std::string sql = k_long_texts_sql;
  SampleDatabase db({long_texts_rule()});
  const MssqlConfig s = db.settings();
  m_home.write_file(m_home.config_file(), json{{"mssql",
                                                {{"host", s.host},
                                                 {"port", s.port},
                                                 {"database", s.database},
                                                 {"username", s.username},
                                                 {"password", s.password}}}}
                                              .dump());
  const auto call = [](int id, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}
               .dump() +
           "\n";
  };
  const ServerRun run = serve_input(
      call(1, {{"name", "jtl_list_tables"}, {"arguments", {{"filter", " bestell "}}}}) +
      call(2, {{"name", "jtl_query"}, {"arguments", {{"sql", sql}, {"max_rows", 1000}}}}) +
      ping("3") + "\n");
  EXPECT_EQ(run.exit_code, 0);
  const std::vector<std::string> lines = split_lines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  const auto text_of = [](const std::string& line) {
    const json answer = json::parse(line);
    EXPECT_FALSE(answer["result"]["isError"].get<bool>());
    return answer["result"]["content"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(json::parse(text_of(lines[0]))["row_count"], 2);

  EXPECT_LT(lines[1].size() + 1, size_t{8} << 20); // the line feed belongs to the line
  const std::string text = text_of(lines[1]);
  const std::string hint = "\n\nHinweis: Das Ergebnis wurde gekürzt. Sage dem Nutzer, dass weitere "
                           "Zeilen existieren — grenze die Abfrage ein oder erhöhe max_rows.";
  ASSERT_THAT(text, testing::EndsWith(hint));
  const json result = json::parse(text.substr(0, text.size() - hint.size()));
  EXPECT_TRUE(result["truncated"].get<bool>());
  const size_t kept = result["rows"].size();
  EXPECT_EQ(result["row_count"], kept);
  EXPECT_GT(kept, 100u);
  EXPECT_LT(kept, 1000u);
  EXPECT_EQ(result["rows"][kept - 1], json({kept - 1, long_text()}));
  EXPECT_EQ(lines[2], pong("3"));
  // the audit line counts the rows that were answered
  EXPECT_THAT(
      read_file(m_home.settings_dir() / "zugriffe.log"),
      testing::ContainsRegex("\tjtl_query\t" + std::to_string(kept) + " Zeilen in [0-9]+ ms\t"));
}

TEST_F(ServerProcess, InvalidUtf8EndsServingAfterEarlierAnswers) {
  const ServerRun run =
      serve_input(ping("1") + "\n" + "{\"id\":2,\"method\":\"p\xFFng\"}\n" + ping("3") + "\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, join_lines({pong("1")}));
  EXPECT_EQ(run.log.back(), "Verbindung beendet.");
  EXPECT_THAT(run.log, Not(testing::Contains(HasSubstr("Unlesbare Nachricht"))));
}

TEST_F(ServerProcess, OnlyTheExactCheckArgumentSelectsTheSelfTest) {
  struct Case {
    std::vector<std::string> args;
    bool self_test;
  };
  const Case cases[] = {
      {{"zelvoai-mcp", "--check"}, true},
      {{"zelvoai-mcp", "--verbose", "--check", "x"}, true},
      {{"--check"}, true}, // the program name is an argument too
      {{"zelvoai-mcp", "--Check"}, false},
      {{"zelvoai-mcp", "--check=1"}, false},
      {{"zelvoai-mcp", "check", " --check"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ServerRun run = run_server(c.args, ping("1") + "\n");
    if (c.self_test) {
      // the report itself is the self-test's business; here it only must not serve
      EXPECT_THAT(run.out, Not(HasSubstr("jsonrpc")));
      EXPECT_THAT(run.log, Not(testing::Contains(HasSubstr("gestartet"))));
      EXPECT_THAT(run.log, Not(testing::Contains("Verbindung beendet.")));
    } else {
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out, join_lines({pong("1")}));
      EXPECT_EQ(run.log.front(), start_line(1));
    }
  }
}

TEST_F(ServerProcess, ClosedStdoutEndsTheLoopInsteadOfKillingTheProcess) {
  const ServerRun run =
      run_server({"zelvoai-mcp"}, ping("1") + "\n" + ping("2") + "\n", Stdout::closed);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.log, testing::IsSupersetOf({"stdout nicht schreibbar: Broken pipe"}));
  EXPECT_EQ(run.log.back(), "Verbindung beendet.");
}

std::string notification(const std::string& method) {
  return R"({"jsonrpc":"2.0","method":")" + method + "\"}\n";
}

// A client that never reads stderr: once the pipe is full, log lines are dropped instead of
// holding up the answers. A line of at most PIPE_BUF bytes goes in whole or not at all; a longer
// one that was cut is ended before the next line, so no line runs into another.
TEST_F(ServerProcess, StderrThatNobodyReadsNeverHoldsUpTheAnswers) {
  LiveServer server;
  const int capacity = server.stderr_capacity();
  ASSERT_GT(capacity, 0);
  std::string input = notification(std::string(4 * static_cast<size_t>(capacity), 'x'));
  std::vector<std::string> pings;
  const int notes = 4 * capacity / 40; // each of their lines is longer than 40 bytes
  for (int i = 0; i < notes; ++i) {
    input += notification("vorher/" + std::to_string(i));
    if (i % 500 == 0) {
      pings.push_back(std::to_string(i));
      input += ping(pings.back()) + "\n";
    }
  }
  ASSERT_TRUE(server.send(input)) << "the server stopped reading its input";
  for (const auto& id : pings) {
    EXPECT_EQ(server.answer(), pong(id));
  }

  // The reader comes back: what the pipe holds is taken, and new lines go out whole again.
  std::string err = server.stderr_now();
  ASSERT_TRUE(
      server.send(notification("nachher/1") + notification("nachher/2") + ping("\"z\"") + "\n"));
  EXPECT_EQ(server.answer(), pong("\"z\""));
  server.close_input();
  err += server.stderr_to_end();
  EXPECT_EQ(server.wait(), 0);

  const std::string prefix = "[zelvoai-mcp] ";
  const std::vector<std::string> lines = split_lines(err);
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line.substr(0, 80);
    EXPECT_EQ(line.find(prefix, 1), std::string::npos) << line.substr(0, 80);
  }
  EXPECT_THAT(lines, testing::Contains(testing::AllOf(HasSubstr("Hinweis empfangen: xxx"),
                                                      testing::SizeIs(testing::Lt(capacity * 4)))));
  EXPECT_THAT(lines, testing::IsSupersetOf({prefix + "Hinweis empfangen: nachher/1",
                                            prefix + "Hinweis empfangen: nachher/2"}));
  EXPECT_EQ(lines.back(), prefix + "Verbindung beendet.");
}

// Tool calls against the sample database need nothing in the temporary folder, so a cleaner of
// it cannot break them, and the server leaves nothing there however it is ended.
TEST_F(ServerProcess, DatabaseCallsLeaveNothingInTheTemporaryFolderHoweverTheServerEnds) {
  SampleDatabase db;
  const MssqlConfig s = db.settings();
  m_home.write_file(m_home.config_file(), nlohmann::json{{"connections",
                                                          {{{"name", "Haupt"},
                                                            {"mssql",
                                                             {{"host", s.host},
                                                              {"port", s.port},
                                                              {"database", s.database},
                                                              {"username", s.username},
                                                              {"password", s.password}}}}}}}
                                              .dump());
  const std::filesystem::path tmp = m_home.root() / "tmp";
  std::filesystem::create_directories(tmp);
  m_home.set_env("TMPDIR", tmp.string());
  int id = 0;
  const auto query = [&id](LiveServer& server, const std::string& sql) -> std::string {
    const std::string call =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
        R"(,"method":"tools/call","params":{"name":"jtl_query","arguments":{"sql":")" + sql +
        "\"}}}\n";
    if (!server.send(call)) {
      return "not sent";
    }
    const auto line = server.answer();
    if (!line) {
      return "no answer";
    }
    const auto answer = nlohmann::json::parse(*line);
    const auto& result = answer.at("result");
    const std::string text = result.at("content").at(0).at("text");
    return result.at("isError").get<bool>() ? text : nlohmann::json::parse(text).at("rows").dump();
  };

  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    LiveServer server(m_home.root() / "stderr.log");
    EXPECT_EQ(query(server, "SELECT 1 AS eins"), "[[1]]");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      std::filesystem::remove_all(entry.path()); // as a cleaner of the temporary folder would
    }
    EXPECT_EQ(query(server, "SELECT 2 AS zwei"), "[[2]]");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_EQ(server.end_by(signal), -signal);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

} // namespace
