// What one very long request line costs zelvoai-mcp in memory: the peak resident set while it
// reads and answers a 50 MiB line whose unused part is [{},{},…], and the resident set once the
// answer is out, against the resident set after start-up. Runs in a fresh HOME.
//
//   zelvo_bench_request_memory [path-to-zelvoai-mcp] [line-MiB]
#include "bench/child_process.hpp"
#include "tests/support/temp_home.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Writes `input` while collecting output, until `lines` answer lines have come back.
std::string exchange(Child& c, const std::string& input, int lines) {
  ::fcntl(c.to_child, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int answers = 0;
  std::string out;
  char buf[65536];
  while (answers < lines) {
    pollfd fds[2] = {{written < input.size() ? c.to_child : -1, POLLOUT, 0},
                     {c.from_child, POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[0].revents & POLLOUT) {
      const ssize_t n = ::write(c.to_child, input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(c.from_child, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "zelvoai-mcp stopped answering\n");
        std::exit(1);
      }
      for (ssize_t i = 0; i < n; ++i) {
        answers += buf[i] == '\n';
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  return out;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return -1;
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// One fresh process: initialize, then the long line and a short ping behind it. The ping's answer
// shows that the long line has been handled completely, its memory handed back included.
void measure(const std::string& program, const std::string& what, const std::string& long_line) {
  Child c = bench::spawn({program});
  exchange(
      c,
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
      "\n",
      1);
  const long started = status_kib(c.pid, "VmRSS");
  const auto start = Clock::now();
  const std::string answers =
      exchange(c, long_line + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n", 2);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long after = status_kib(c.pid, "VmRSS");
  const long peak = status_kib(c.pid, "VmHWM");
  ::close(c.to_child);
  ::close(c.from_child);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  std::printf("%s: %.1f MiB line answered in %.2f s\n", what.c_str(),
              static_cast<double>(long_line.size()) / (1024.0 * 1024.0), seconds);
  std::printf("  first answer: %.80s\n", answers.substr(0, answers.find('\n')).c_str());
  std::printf("  peak resident memory %.1f MiB (target: below 300 MiB); resident after the answer "
              "%.1f MiB, after start-up %.1f MiB\n",
              mib(peak), mib(after), mib(started));
}

// `head`, then [{},{},…] until the line is `size` bytes long with `tail` after the array.
std::string padded(const std::string& head, const std::string& tail, size_t size) {
  std::string line = head + "[";
  const size_t fill =
      size > line.size() + tail.size() + 3 ? size - line.size() - tail.size() - 3 : 0;
  line.reserve(size + 4);
  for (size_t i = 0; i < fill / 3; ++i) {
    line += "{},";
  }
  line += "{}]" + tail;
  return line;
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 1 ? argv[1] : ZELVOAI_MCP_PATH;
  const size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50) << 20;
  TempHome home;
  measure(program, "ping with params [{},{},…]",
          padded(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)", "}", size));
  // A member of `arguments` that no tool reads; with nothing configured the call answers the
  // set-up notice, so no database is involved.
  measure(program, "tools/call with an unread argument [{},{},…]",
          padded(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"jtl_query",)"
                 R"("arguments":{"sql":"SELECT 1","beiwerk":)",
                 "}}}", size));
  return 0;
}
