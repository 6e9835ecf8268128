// Figures for the SQL Server client: draining a large result under the row cap (rate and peak
// memory, with FreeTDS's own bsqldb on the same result beside it), converting rows to JSON, a
// whole run_query on a fresh connection, and the encryption check that each connection makes
// first. The sample SQL Server runs in a child process of its own so that its memory never
// counts; each measured client runs in a fresh child too.
//
//   mssql_bench [path of bsqldb]
#include "common/json_writer.hpp"
#include "core/encryption_check.hpp"
#include "core/freetds_conf.hpp"
#include "core/mssql_cells.hpp"
#include "core/mssql_query.hpp"
#include "core/mssql_statement.hpp"
#include "tests/sqlserver/sample_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace sample_sql;
using Clock = std::chrono::steady_clock;

constexpr const char* k_password = "bench-pw";
constexpr uint64_t k_big_rows = 1'000'000;
constexpr uint64_t k_cap = 200;
constexpr double k_rss_budget_kib = 5 * 1024;

// bsqldb sends the batch with its line feed: the rules allow white space around the text.
Rule generated(const std::string& sql, uint64_t rows, unsigned columns) {
  GeneratedStep g;
  g.rows = rows;
  g.columns = columns;
  return Rule{Match::regex, "^\\s*" + sql + "\\s*$", {g}};
}

// Starts the server in a child and returns its port; the child serves until it is killed.
uint16_t start_server_child(pid_t& child) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ServerOptions o;
    o.users = {{"zelvo", k_password, ""}};
    o.rules = {generated("SELECT big", k_big_rows, 4),
               generated("SELECT ten", 10, 4),
               generated("SELECT mixed", 1000, 10),
               generated("SELECT page", k_cap, 10),
               Rule{Match::exact, "BEGIN TRANSACTION", {}},
               Rule{Match::exact, "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", {}}};
    auto server = SampleServer::start(std::move(o));
    if (!server) {
      std::fprintf(stderr, "sample server: %s\n", server.error().c_str());
      std::_Exit(1);
    }
    const uint16_t port = (*server)->port();
    if (::write(fds[1], &port, sizeof port) != sizeof port) {
      std::_Exit(1);
    }
    ::close(fds[1]);
    while (true) {
      ::pause();
    }
  }
  ::close(fds[1]);
  uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "the sample server did not start\n");
    std::exit(1);
  }
  ::close(fds[0]);
  return port;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

struct ClientFigures {
  double seconds = 0;
  long peak_kib = 0;
  uint64_t rows = 0;
  bool ok = false;
};

// Runs one query in a fresh child process and reports its time and peak memory.
ClientFigures query_in_child(const MssqlConfig& settings, const std::string& sql) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::exit(1);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ClientFigures f;
    const auto start = Clock::now();
    const auto r = run_query(QueryRequest{settings, sql, 600, k_cap});
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.peak_kib = peak_rss_kib();
    f.ok = r.has_value();
    f.rows = r ? r->row_count : 0;
    if (!r) {
      std::fprintf(stderr, "run_query: %s\n", r.error().c_str());
    }
    if (::write(fds[1], &f, sizeof f) != sizeof f) {
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  ::close(fds[1]);
  ClientFigures f;
  if (::read(fds[0], &f, sizeof f) != sizeof f) {
    f.ok = false;
  }
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return f;
}

double run_bsqldb(const std::string& bsqldb, uint16_t port) {
  // The same [global] (TDS 7.4, encryption required), copied to disk for bsqldb: our own file
  // is open in this process only.
  const auto conf = freetds_conf::ensure();
  char dir[] = "/tmp/zelvo-bench-XXXXXX";
  if (!conf || ::mkdtemp(dir) == nullptr) {
    return -1;
  }
  const std::filesystem::path copy = std::filesystem::path(dir) / "freetds.conf";
  std::error_code ec;
  std::filesystem::copy_file(*conf, copy, ec);
  const std::string command = fmt::format(
      "echo 'SELECT big' | FREETDSCONF='{}' '{}' -S 127.0.0.1:{} -U zelvo -P {} >/dev/null 2>&1",
      copy.string(), bsqldb, port, k_password);
  const auto start = Clock::now();
  const int status = ec ? -1 : std::system(command.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::filesystem::remove_all(dir, ec);
  return status == 0 ? secs : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv) {
  pid_t server_child = 0;
  const uint16_t port = start_server_child(server_child);
  MssqlConfig settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.username = "zelvo";
  settings.password = k_password;
  int exit_code = 0;

  // 1. Draining a million rows under the cap, against a 10-row query.
  const ClientFigures small = query_in_child(settings, "SELECT ten");
  const ClientFigures big = query_in_child(settings, "SELECT big");
  if (!small.ok || !big.ok) {
    exit_code = 1;
  }
  const double rate = static_cast<double>(k_big_rows) / big.seconds;
  const long rss_growth = big.peak_kib - small.peak_kib;
  std::printf("drain %llu rows (cap %llu): %.2f s, %.0f rows/s\n",
              static_cast<unsigned long long>(k_big_rows), static_cast<unsigned long long>(k_cap),
              big.seconds, rate);
  std::printf("peak RSS: 10-row query %ld KiB, %llu-row query %ld KiB, growth %ld KiB "
              "(budget %.0f KiB): %s\n",
              small.peak_kib, static_cast<unsigned long long>(k_big_rows), big.peak_kib, rss_growth,
              k_rss_budget_kib,
              static_cast<double>(rss_growth) <= k_rss_budget_kib ? "ok" : "OVER BUDGET");
  if (static_cast<double>(rss_growth) > k_rss_budget_kib) {
    exit_code = 1;
  }
  if (argc > 1) {
    const double secs = run_bsqldb(argv[1], port);
    if (secs > 0) {
      const double bsqldb_rate = static_cast<double>(k_big_rows) / secs;
      std::printf("bsqldb on the same result: %.2f s, %.0f rows/s; run_query/bsqldb rate "
                  "ratio %.2f\n",
                  secs, bsqldb_rate, rate / bsqldb_rate);
    } else {
      std::printf("bsqldb failed\n");
    }
  }

  // 2. Converting 1,000 rows of 10 mixed columns and writing them as indented JSON.
  {
    auto session = connect(settings);
    if (!session) {
      std::fprintf(stderr, "connect: %s\n", session.error().c_str());
      return 1;
    }
    const auto read = read_result(*session, "SELECT mixed", 1000, std::nullopt);
    if (!read) {
      std::fprintf(stderr, "read_result: %s\n", read.error().message.c_str());
      return 1;
    }
    std::vector<double> per_row_us;
    std::size_t bytes = 0;
    for (int round = 0; round < 20; ++round) {
      const auto start = Clock::now();
      nlohmann::json rows = nlohmann::json::array();
      for (const ResultRow& row : read->rows) {
        nlohmann::json values = nlohmann::json::array();
        for (std::size_t i = 0; i < row.values.size(); ++i) {
          values.push_back(cell_to_json((*row.columns)[i], row, i));
        }
        rows.push_back(std::move(values));
      }
      bytes = json_writer::indented(rows).size();
      per_row_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                           static_cast<double>(read->rows.size()));
    }
    std::printf("convert %zu rows x 10 columns + indented JSON (%zu bytes): median %.2f us/row, "
                "min %.2f, max %.2f\n",
                read->rows.size(), bytes, median(per_row_us),
                *std::min_element(per_row_us.begin(), per_row_us.end()),
                *std::max_element(per_row_us.begin(), per_row_us.end()));
  }

  // 3. One run_query of 200 rows with a fresh connection, TLS and login, 50 times.
  {
    std::vector<double> ms;
    for (int run = 0; run < 50; ++run) {
      const auto start = Clock::now();
      const auto r = run_query(QueryRequest{settings, "SELECT page", 60, k_cap});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!r || r->row_count != k_cap) {
        std::fprintf(stderr, "run_query: %s\n", r ? "wrong row count" : r.error().c_str());
        exit_code = 1;
      }
    }
    std::printf("run_query of %llu rows, fresh connection over loopback, 50 runs: median %.2f ms, "
                "p10 %.2f, p90 %.2f, min %.2f, max %.2f\n",
                static_cast<unsigned long long>(k_cap), median(ms), percentile(ms, 0.1),
                percentile(ms, 0.9), *std::min_element(ms.begin(), ms.end()),
                *std::max_element(ms.begin(), ms.end()));
  }

  // 4. The encryption check alone, which every connection makes before FreeTDS dials: a TCP
  //    connection of its own, one PRELOGIN packet each way, close.
  {
    std::vector<double> us;
    for (int run = 0; run < 200; ++run) {
      const auto start = Clock::now();
      const auto checked = encryption_check::check("127.0.0.1", port, "", std::chrono::seconds(10),
                                                   std::chrono::seconds(10));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!checked) {
        std::fprintf(stderr, "encryption check: %s\n", checked.error().description.c_str());
        exit_code = 1;
      }
    }
    std::printf("encryption check before each connection (TCP connect, PRELOGIN exchange, close) "
                "over loopback, 200 runs: median %.0f us, p10 %.0f, p90 %.0f, min %.0f\n",
                median(us), percentile(us, 0.1), percentile(us, 0.9),
                *std::min_element(us.begin(), us.end()));
  }

  ::kill(server_child, SIGKILL);
  ::waitpid(server_child, nullptr, 0);
  return exit_code;
}
