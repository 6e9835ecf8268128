// Prints how long the setup program takes from its start to the page's first load_config answer
// in a real window, and how much memory it needs: the program's peak resident set (VmHWM), and
// what its web-view helper processes hold at that moment. Run it on a display (the
// bench_setup_start target runs it under Xvfb). Each run gets a fresh home folder; the figures
// are the median, minimum and maximum of the runs.
//
//   setup_start_bench <zelvoaibridge> [runs]
//
// The program reads config.json once in its start-up hook and once for the page's load_config;
// the end of the second read is taken as the moment of the answer.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
  double hook_ms = 0;   // start-up hook read config.json
  double answer_ms = 0; // load_config answered
  long peak_kib = 0;    // the program's own peak RSS
  long helpers_kib = 0; // RSS of its helper processes (web content, network)
};

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) {
      return std::atol(line.c_str() + std::string(field).size());
    }
  }
  return 0;
}

std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    char state;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
      parent_of.emplace_back(std::stoi(name), ppid);
    }
  }
  std::vector<pid_t> found{root};
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == found[i]) {
        found.push_back(pid);
      }
    }
  }
  found.erase(found.begin());
  return found;
}

std::optional<Sample> one_run(const std::string& program) {
  char templ[] = "/tmp/zelvo-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    return std::nullopt;
  }
  const fs::path home = templ;
  const fs::path settings = home / ".config" / "Zelvo AI Bridge";
  fs::create_directories(settings);
  std::ofstream(settings / "config.json")
      << R"({"connections": [{"name": "Haupt", "mssql": {"host": "127.0.0.1", "username": "sa"}}]})";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");

  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, settings.c_str(), IN_CLOSE_NOWRITE);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (home / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const auto started = Clock::now();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return std::nullopt;
  }

  Sample sample;
  int reads = 0;
  const auto deadline = started + std::chrono::seconds(60);
  while (reads < 2 && Clock::now() < deadline) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) {
      continue;
    }
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    const auto now = Clock::now();
    for (char* at = buffer; at < buffer + std::max<ssize_t>(n, 0);) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::string(event->name) == "config.json") {
        const double ms = std::chrono::duration<double, std::milli>(now - started).count();
        (++reads == 1 ? sample.hook_ms : sample.answer_ms) = ms;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // Let the page settle before the memory is read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  sample.peak_kib = status_kib(pid, "VmHWM:");
  for (const pid_t helper : descendants(pid)) {
    sample.helpers_kib += status_kib(helper, "VmRSS:");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(home);
  if (reads < 2) {
    return std::nullopt;
  }
  return sample;
}

template <typename F> void print_figure(const char* what, std::vector<Sample>& samples, F value) {
  std::vector<double> values;
  for (const auto& s : samples) {
    values.push_back(value(s));
  }
  std::sort(values.begin(), values.end());
  std::printf("%-40s median %8.1f   min %8.1f   max %8.1f\n", what, values[values.size() / 2],
              values.front(), values.back());
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: setup_start_bench <zelvoaibridge> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::vector<Sample> samples;
  for (int i = 0; i < runs; ++i) {
    if (auto sample = one_run(argv[1])) {
      samples.push_back(*sample);
    } else {
      std::fprintf(stderr, "run %d: no load_config answer within 60 s\n", i + 1);
      return 1;
    }
  }
  std::printf("zelvoaibridge start, %d runs\n", runs);
  print_figure("start-up hook reads config.json (ms)", samples,
               [](const Sample& s) { return s.hook_ms; });
  print_figure("first load_config answered (ms)", samples,
               [](const Sample& s) { return s.answer_ms; });
  print_figure("program peak RSS (MiB)", samples,
               [](const Sample& s) { return s.peak_kib / 1024.0; });
  print_figure("web-view helper processes RSS (MiB)", samples,
               [](const Sample& s) { return s.helpers_kib / 1024.0; });
  return 0;
}
