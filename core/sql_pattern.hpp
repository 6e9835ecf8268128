#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Logs "Programmfehler im SQL-Wächter: " + message and ends the program: for what only a mistake
// in the guard's own code (a pattern that does not compile, an unlisted keyword) can cause.
[[noreturn]] void guard_programming_error(const std::string& message);

// A compiled pattern (PCRE2, UTF and Unicode properties, JIT where available). Shareable between
// threads: each thread matches with match data of its own. Bytes that are not valid UTF-8 never
// match a character class and never make a match fail with an error.
class SqlPattern {
public:
  // A source that does not compile is a programming error: the program ends with a message.
  explicit SqlPattern(std::string_view source);
  SqlPattern(SqlPattern&& other) noexcept;
  SqlPattern& operator=(SqlPattern&& other) noexcept;
  ~SqlPattern();

  // Byte offsets [begin, end) of the leftmost match in `text`, or nothing.
  std::optional<std::pair<size_t, size_t>> find(std::string_view text) const;
  bool found_in(std::string_view text) const { return find(text).has_value(); }

private:
  struct Compiled;
  std::unique_ptr<Compiled> m_compiled;
  std::string m_source;
};
