// Any bytes as a statement. Beyond not crashing, the scanner must agree with a plain character
// state machine (up to the blanks it puts after numeric constants), and nothing a statement opens
// may hide a statement that follows on a new line: an unclosed literal, identifier or comment
// stays visible, a line comment ends there, and a keyword glued to a number is still seen.
#include "common/text.hpp"
#include "core/guard.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool continues_name(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '@' || c == '#' || c == '$' || c >= 0x80;
}

// The same normalisation, one character at a time: slow, but easy to check by eye.
std::string reference_normalize(std::string_view sql) {
  const std::string s = text::unicode_upper(sql);
  enum class State { code, literal, bracket, quoted, line_comment, block, tail };
  State state = State::code;
  std::string out;
  size_t start = 0;
  size_t depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const int next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : -1;
    switch (state) {
    case State::code:
      if (c == '\'') {
        state = State::literal, start = i;
      } else if (c == 'N' && next == '\'' &&
                 (i == 0 || !continues_name(static_cast<unsigned char>(s[i - 1])))) {
        state = State::literal, start = i++;
      } else if (c == '[') {
        state = State::bracket, start = i;
      } else if (c == '"') {
        state = State::quoted, start = i;
      } else if (c == '-' && next == '-') {
        state = State::line_comment, ++i;
      } else if (c == '/' && next == '*') {
        state = State::block, depth = 1, start = i++;
      } else {
        out += c;
      }
      break;
    case State::literal:
    case State::bracket:
    case State::quoted: {
      const char close = state == State::bracket ? ']' : state == State::quoted ? '"' : '\'';
      if (c == close && next == close) {
        ++i;
      } else if (c == close) {
        if (state == State::literal) {
          out += "''";
        } else {
          out.append(s, start, i + 1 - start);
        }
        state = State::code;
      }
      break;
    }
    case State::line_comment:
      if (c == '\r' || c == '\n') {
        out += ' ';
        out += c;
        state = State::code;
      }
      break;
    case State::block:
    case State::tail:
      if (c == '/' && next == '*') {
        ++depth, ++i;
      } else if (c == '*' && next == '/') {
        ++i;
        --depth;
        if (state == State::block) {
          out += ' ';
          state = depth == 0 ? State::code : State::tail;
          start = i + 1;
        } else if (depth == 0) {
          out.append(s, start, i + 1 - start);
          state = State::code;
        }
      }
      break;
    }
  }
  if (state == State::line_comment) {
    out += ' ';
  } else if (state != State::code) {
    out.append(s, start); // never closed: stays as written
  }
  return out;
}

// Drops every blank between a letter, digit or point and a character that is not a blank: the
// normaliser adds such blanks after numeric constants (1DROP reads as 1 DROP), the reference
// does not.
std::string without_constant_blanks(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool after_constant = i > 0 && ((s[i - 1] >= '0' && s[i - 1] <= '9') ||
                                          (s[i - 1] >= 'A' && s[i - 1] <= 'Z') || s[i - 1] == '.');
    if (s[i] == ' ' && after_constant && i + 1 < s.size() && s[i + 1] != ' ') {
      continue;
    }
    out += s[i];
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  if (without_constant_blanks(normalize_sql(sql)) !=
      without_constant_blanks(reference_normalize(sql))) {
    std::abort();
  }
  const auto verdict = check_sql(sql);
  if (verdict && verdict->rfind("Blocked: ", 0) != 0) {
    std::abort();
  }
  (void)is_read_statement(sql);
  (void)hides_write(sql);
  if (!check_sql(sql + "\nDROP TABLE tArtikel") || !hides_write(sql + "\nDELETE FROM tKunde") ||
      is_read_statement(sql + "\nMERGE INTO tArtikel") || !check_sql(sql + "\n1DROP TABLE t") ||
      !hides_write(sql + "\n1.5E2COMMIT")) {
    std::abort();
  }
  return 0;
}
