// Prints how long the guard takes: check_sql on a typical 200-byte statement (goal: below
// 20 µs), on 1 MiB of ordinary SQL, and on 10 MiB built to provoke a slow scan. The figure
// is the median of several runs, so one preempted run does not count.
#include "core/guard.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Each run times `calls_per_run` back-to-back calls and divides the total by that count, giving
// microseconds per call. The per-run figures are sorted and the middle one is returned. With 31
// runs this is index 15, so 15 runs are faster and 15 slower. `runs` must be at least 1, or the
// indexing reads an empty vector.
template <typename F> double median_microseconds(int runs, int calls_per_run, F&& f) {
  std::vector<double> samples;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < calls_per_run; ++i) {
      f();
    }
    const std::chrono::duration<double, std::micro> took = Clock::now() - start;
    samples.push_back(took.count() / calls_per_run);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Only whole copies of `piece` are appended, so the result can exceed `size` by up to piece.size()
// - 1 bytes; the reserve covers that overshoot. An empty piece would never grow the string.
std::string repeat_to(const std::string& piece, size_t size) {
  std::string s;
  s.reserve(size + piece.size());
  while (s.size() < size) {
    s += piece;
  }
  return s;
}

void report(const char* name, size_t bytes, double us) {
  // Bytes per microsecond equals megabytes (10^6 bytes) per second, e.g. 200 bytes in 2 µs prints
  // 100 MB/s.
  std::printf("%-44s %9zu B %12.2f µs %9.1f MB/s\n", name, bytes, us, bytes / us);
}

} // namespace

int main() {
  const std::string typical =
      "SELECT TOP 50 a.kArtikel, a.cArtNr, b.cName, a.fVKNetto FROM dbo.tArtikel AS a "
      "JOIN dbo.tArtikelBeschreibung AS b ON b.kArtikel = a.kArtikel "
      "WHERE b.cName LIKE N'%Schraube%' AND a.nAktiv = 1 ORDER BY a.cArtNr";
  std::printf("statement of %zu bytes\n", typical.size());
  // Every result is stored in this volatile flag, so the timed calls count as used.
  volatile bool sink = false;
  report("check_sql, typical", typical.size(),
         median_microseconds(31, 2000, [&] { sink = check_sql(typical).has_value(); }));
  report("classify_sql (what a jtl_query call runs), typical", typical.size(),
         median_microseconds(31, 2000, [&] {
           const SqlClass guarded = classify_sql(typical);
           sink = guarded.refusal.has_value() || guarded.writes_on_reading_path();
         }));

  // 1u << 20 is 1 MiB, built from whole copies of the typical statement, each ended by a line
  // feed.
  const std::string mib = repeat_to(typical + "\n", 1u << 20);
  report("check_sql, 1 MiB of ordinary SQL", mib.size(),
         median_microseconds(9, 1, [&] { sink = check_sql(mib).has_value(); }));

  const std::string nested = "SELECT 1 " + repeat_to("/*", 10u << 20);
  report("check_sql, 10 MiB of nested comment openers", nested.size(),
         median_microseconds(5, 1, [&] { sink = check_sql(nested).has_value(); }));
  // The s suffix makes a std::string of the full literal, embedded NUL included; a plain C string
  // would end at that byte.
  const std::string mixed = repeat_to("'a''/*\"[--\xff\0\r\n*/]\" N'x' "s, 10u << 20);
  report("check_sql, 10 MiB of quotes, NUL, bad UTF-8", mixed.size(),
         median_microseconds(5, 1, [&] { sink = check_sql(mixed).has_value(); }));
  const std::string wheres =
      "DELETE FROM t " + repeat_to("WHERE" + std::string(1000, ' '), 10u << 20);
  report("check_sql, 10 MiB of WHERE and blanks", wheres.size(),
         median_microseconds(5, 1, [&] { sink = check_sql(wheres).has_value(); }));
  (void)sink;
  return 0;
}
