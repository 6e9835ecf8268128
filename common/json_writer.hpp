#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace jsonw {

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

} // namespace jsonw
