#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// The code point of the UTF-8 sequence that starts at `s[i]` (i < s.size()), with `i` moved past
// it. Negative where the bytes there are not well-formed UTF-8; `i` then moves past the longest
// start of a sequence that could have been one (at least one byte).
int32_t next_code_point(std::string_view s, std::size_t& i);

// How many bytes the UTF-8 sequence that begins with `lead` has (2 to 4); 1 for a byte that
// begins none (ASCII, a continuation byte, C0, C1, F5..FF).
std::size_t utf8_sequence_length(unsigned char lead);

// The value of an ASCII hex digit (0-9, a-f, A-F); -1 for any other byte.
int hex_digit_value(char c);

// Removes leading and trailing characters with the Unicode White_Space property
// (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not valid UTF-8 are never removed.
std::string_view trim(std::string_view s);

// True when nothing is left after trim().
bool is_blank(std::string_view s);

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// ASCII-only lower-casing: only A..Z change.
std::string ascii_lower(std::string_view s);

// Full Unicode case mappings (ICU): "ß" upper-cases to "SS". Invalid UTF-8 is kept byte for byte
// where ICU cannot map it.
std::string unicode_upper(std::string_view s);
std::string unicode_lower(std::string_view s);

} // namespace text
