#include "core/sql_pattern.hpp"

#include "common/log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <cstdint>
#include <cstdlib>

[[noreturn]] void guard_programming_error(const std::string& message) {
  log_line("Programmfehler im SQL-Wächter: " + message);
  std::abort();
}

namespace {

// Every pattern here is linear (no nested quantifiers), so PCRE2's backtracking limits can only
// get in the way on a statement of many mebibytes; they are lifted once for all threads.
const pcre2_match_context* shared_match_context() {
  static pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) {
      guard_programming_error("kein Speicher für den Suchkontext");
    }
    pcre2_set_match_limit(c, UINT32_MAX);
    pcre2_set_depth_limit(c, UINT32_MAX);
    pcre2_set_heap_limit(c, UINT32_MAX);
    return c;
  }();
  return context;
}

// Match data is written by every match, so each thread has its own. Two pairs are enough: only
// the whole match is read, and a pattern with more groups still reports its match (rc 0).
pcre2_match_data* thread_match_data() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(2, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  if (holder.data == nullptr) {
    guard_programming_error("kein Speicher für Suchergebnisse");
  }
  return holder.data;
}

} // namespace

struct SqlPattern::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

SqlPattern::SqlPattern(std::string_view source)
    : m_compiled(std::make_unique<Compiled>()), m_source(source) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  m_compiled->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(m_source.data()), m_source.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (m_compiled->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    guard_programming_error(fmt::format("Muster „{}\" ungültig an Stelle {}: {}", m_source, offset,
                                        reinterpret_cast<const char*>(message)));
  }
  // Without JIT (other architectures) the interpreter gives the same answers, only slower.
  pcre2_jit_compile(m_compiled->code, PCRE2_JIT_COMPLETE);
}

SqlPattern::SqlPattern(SqlPattern&& other) noexcept = default;
SqlPattern& SqlPattern::operator=(SqlPattern&& other) noexcept = default;
SqlPattern::~SqlPattern() = default;

std::optional<std::pair<size_t, size_t>> SqlPattern::find(std::string_view text) const {
  pcre2_match_data* data = thread_match_data();
  const int rc =
      pcre2_match(m_compiled->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                  data, const_cast<pcre2_match_context*>(shared_match_context()));
  if (rc == PCRE2_ERROR_NOMATCH) {
    return std::nullopt;
  }
  if (rc < 0) {
    // With the limits lifted and invalid UTF-8 allowed, only an exhausted memory gets here; a
    // guess either way could let a statement through, so this is not answered at all.
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    guard_programming_error(fmt::format("Suche mit „{}\" gescheitert: {}", m_source,
                                        reinterpret_cast<const char*>(message)));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return std::pair<size_t, size_t>{ovector[0], ovector[1]};
}
