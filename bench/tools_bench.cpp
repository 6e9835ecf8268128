// Round trips of the tools against the sample SQL Server over loopback with TLS, each with a
// fresh connection and login as in the product: median and spread over repeated runs.
#include "core/config.hpp"
#include "mcp/mandant.hpp"
#include "mcp/self_test.hpp"
#include "mcp/tools.hpp"
#include "tests/support/sample_db.hpp"
#include "tests/support/temp_home.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <vector>

namespace {

// The first failing call prints "failed" and ends the measurement with no figures. Otherwise times
// are sorted; the median is ms[size/2] and p90 is ms[size*9/10], e.g. index 45 of 50 runs or index
// 18 of 20.
void measure(const char* name, int runs, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) {
      fmt::print("{}: failed\n", name);
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<34} median {:7.2f} ms   min {:7.2f}   p90 {:7.2f}   max {:7.2f}  ({} runs)\n",
             name, ms[ms.size() / 2], ms.front(), ms[ms.size() * 9 / 10], ms.back(), runs);
}

} // namespace

int main() {
  TempHome home;
  SampleDatabase db;
  Config config;
  config.audit_log = true;
  // Both connections use the same sample database, so the self-test has two to check.
  config.connections = {Connection{"Haupt", db.settings()}, Connection{"Filiale", db.settings()}};
  const auto mandanten = build_mandanten(config);
  // Only the first entry built from the configuration is used for the timed tool calls.
  const auto& m = mandanten.front();
  const nlohmann::json query{{"sql", "SELECT TOP 200 * FROM tArtikel ORDER BY kArtikel"},
                             {"max_rows", 200}};
  measure("jtl_query, 200 rows", 50, [&] { return !jtl_query(config, m, query).is_error; });
  measure("jtl_describe_table tArtikel", 50, [&] {
    return !jtl_describe_table(m, nlohmann::json{{"table", "tArtikel"}}).is_error;
  });
  measure("--check, two connections", 20, [&] {
    std::ostringstream out;
    // A return value of 0 counts as success; the report written to `out` is discarded.
    return run_self_test(config, out) == 0;
  });
}
