#include "common/text.hpp"

#include <unicode/casemap.h>
#include <unicode/errorcode.h>
#include <unicode/stringpiece.h>
#include <unicode/bytestream.h>

#include <cstdint>
#include <optional>

namespace text {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at `s[i]`; nothing when the bytes there are not one.
std::optional<std::pair<char32_t, size_t>> decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return std::pair<char32_t, size_t>{b0, 1};
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) {
    return std::nullopt;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair<char32_t, size_t>{cp, len};
}

std::string case_map(std::string_view s, bool upper) {
  icu::ErrorCode status;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  if (status.isFailure()) {
    return std::string(s);
  }
  return out;
}

} // namespace

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const auto d = decode_at(s, begin);
    if (!d || !is_white_space(d->first)) {
      break;
    }
    begin += d->second;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto d = decode_at(s, start);
    if (!d || start + d->second != end || !is_white_space(d->first)) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto d = decode_at(s, i);
    if (!d) {
      return false;
    }
    i += d->second;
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

std::string unicode_upper(std::string_view s) { return case_map(s, true); }
std::string unicode_lower(std::string_view s) { return case_map(s, false); }

} // namespace text
