/*
 * UTF-8 helpers built on ICU. next_code_point steps through a string one code point at a time, and
 * both is_valid_utf8 and the forward half of trim rely on it. trim walks forward from the start
 * and back from the end, stopping at the first code point that is not white space. Both case
 * mappings make one ICU call that writes into a string sink, and return the input unchanged if
 * that call fails.
 */
#include "common/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/errorcode.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace text {
namespace {

const uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::string case_map(std::string_view s, bool upper) {
  icu::ErrorCode status;
  std::string out;
  // The capacity is only a starting size; mapped text can grow, as "ß" does when it becomes "SS".
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  if (status.isFailure()) {
    // On failure the caller gets the whole input back, never a partly mapped string.
    return std::string(s);
  }
  return out;
}

} // namespace

int32_t next_code_point(std::string_view s, size_t& i) {
  UChar32 c = 0;
  U8_NEXT(bytes_of(s), i, s.size(), c);
  return c;
}

std::size_t utf8_sequence_length(unsigned char lead) {
  if (!U8_IS_LEAD(lead)) {
    return 1;
  }
  // U8_IS_LEAD accepts only C2..F4, so for example E2 gives 3 and F0 gives 4.
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    // A malformed sequence yields a negative value, which is not white space, so trimming stops
    // there.
    if (!u_isUWhiteSpace(next_code_point(s, next))) {
      break;
    }
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // U8_PREV counts in int32_t; a code point is at most four bytes, so it looks at no more.
    const size_t window = std::min<size_t>(end - begin, 4);
    const uint8_t* const from = bytes_of(s) + (end - window);
    auto at = static_cast<int32_t>(window);
    UChar32 c = 0;
    U8_PREV(from, 0, at, c);
    if (!u_isUWhiteSpace(c)) {
      break;
    }
    // at has moved back to where the last code point starts. For a trailing U+3000 (E3 80 80) in a
    // 4-byte window, at goes from 4 to 1, so end moves back 3.
    end -= window - static_cast<size_t>(at);
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (next_code_point(s, i) < 0) {
      return false;
    }
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string unicode_upper(std::string_view s) {
  return case_map(s, true);
}
std::string unicode_lower(std::string_view s) {
  return case_map(s, false);
}

} // namespace text
