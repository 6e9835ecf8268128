// How fast zelvoai-mcp answers: time from process start to the initialize answer, pings per
// second over 100,000 ping lines, and the peak resident memory of the process meanwhile.
// Runs in a fresh HOME, so the figures never depend on the developer's own settings.
//
//   zelvo_bench_startup_ping [path-to-zelvoai-mcp] [startup-runs]
#include "bench/child_process.hpp"
#include "tests/support/temp_home.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_pings = 100000;
constexpr const char* k_initialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

using bench::spawn;

// Closes the child's stdin, reads what is left and returns its peak resident set in KiB.
long finish(Child& c) {
  if (c.to_child >= 0) {
    ::close(c.to_child);
  }
  char buf[65536];
  while (::read(c.from_child, buf, sizeof buf) > 0) {
  }
  ::close(c.from_child);
  int status = 0;
  rusage usage{};
  ::wait4(c.pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "zelvoai-mcp ended abnormally (status %d)\n", status);
    std::exit(1);
  }
  return usage.ru_maxrss;
}

// Time until the first answer line arrives when initialize is already waiting on stdin.
double startup_ms(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  Child c = spawn(args);
  const std::string line = k_initialize;
  if (::write(c.to_child, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::perror("write");
    std::exit(1);
  }
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    const ssize_t n = ::read(c.from_child, buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "no answer to initialize\n");
      std::exit(1);
    }
    got.append(buf, static_cast<size_t>(n));
  }
  const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  finish(c);
  return elapsed;
}

struct PingRun {
  double per_second;
  long peak_rss_kib;
};

// Writes the ping lines as fast as the pipe takes them and counts answer lines meanwhile.
PingRun ping_rate(const std::string& program) {
  std::string input = k_initialize;
  for (int i = 1; i <= k_pings; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" + "\n";
  }
  Child c = spawn({program});
  ::fcntl(c.to_child, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  long answers = 0;
  char buf[65536];
  const auto start = Clock::now();
  while (answers < k_pings + 1) {
    pollfd fds[2] = {{c.to_child, POLLOUT, 0}, {c.from_child, POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (c.to_child >= 0 && (fds[0].revents & POLLOUT)) {
      const ssize_t n = ::write(c.to_child, input.data() + written, input.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
      if (written == input.size()) {
        ::close(c.to_child);
        c.to_child = -1;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(c.from_child, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "zelvoai-mcp stopped after %ld answers\n", answers);
        std::exit(1);
      }
      answers += std::count(buf, buf + n, '\n');
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss = finish(c);
  return {k_pings / seconds, rss};
}

} // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 1 ? argv[1] : ZELVOAI_MCP_PATH;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  TempHome home;

  // What starting any process and passing one line through costs on this machine, for scale.
  const auto median_start = [runs](const std::vector<std::string>& args, double* worst) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      times.push_back(startup_ms(args));
    }
    std::sort(times.begin(), times.end());
    *worst = times.back();
    return times[times.size() / 2];
  };
  double worst = 0;
  double baseline_worst = 0;
  const double start = median_start({program}, &worst);
  const double baseline = median_start({"/usr/bin/head", "-n", "1"}, &baseline_worst);
  const PingRun pings = ping_rate(program);

  std::printf("start to initialize answer: median %.2f ms, worst %.2f ms over %d starts "
              "(target: 10 ms)\n",
              start, worst, runs);
  std::printf("  for scale, head -n 1 started the same way: median %.2f ms\n", baseline);
  std::printf("pings: %.0f per second over %d lines (target: 100000)\n", pings.per_second, k_pings);
  std::printf("peak resident memory: %.1f MiB (target: below 10 MiB)\n",
              static_cast<double>(pings.peak_rss_kib) / 1024.0);
  return 0;
}
