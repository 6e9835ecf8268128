#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace json_writer {

// The system's JSON text forms. Objects come out with keys in ascending byte order (nlohmann's
// std::map does that by itself); strings escape only '"', '\\' and control characters
// (\b \t \n \f \r short, others as \u00xx in lower-case hex); every other character, U+007F and
// non-ASCII included, is written as it is. Doubles use the shortest text that reads back as the
// same value, with ".0" on integral values; a value that is not finite is written as null.

// No white space at all: protocol lines, the write tool's answer, cloud requests.
std::string compact(const nlohmann::json& value);

// Two spaces per level, one member or element per line, ": " after keys, [] and {} for empty
// containers, no line feed after the last bracket.
std::string indented(const nlohmann::json& value);

// A single string as JSON text (quotes included), with the escapes above.
std::string quote(std::string_view s);

// The bytes that `s` takes inside a JSON string with the escapes above, quotes not counted.
std::size_t escaped_size(std::string_view s);

// The most leading items of `count` whose text `text_of(n)` takes at most `room` bytes once
// escaped, and that text: all of them when they fit, else as many as halving finds, which needs
// text_of(n) to grow with n below `count`. Not even text_of(0) fitting gives 0 items all the same.
template <typename TextOf>
std::pair<std::size_t, std::string> fitting_prefix(std::size_t count, std::size_t room,
                                                   TextOf text_of) {
  std::string text = text_of(count);
  if (escaped_size(text) <= room) {
    return {count, std::move(text)};
  }
  std::size_t fits = 0; // the most known to fit, or 0
  std::size_t too_many = count;
  text = text_of(0);
  while (too_many - fits > 1) {
    const std::size_t mid = fits + (too_many - fits) / 2;
    std::string candidate = text_of(mid);
    if (escaped_size(candidate) <= room) {
      fits = mid;
      text = std::move(candidate);
    } else {
      too_many = mid;
    }
  }
  return {fits, std::move(text)};
}

} // namespace json_writer
