/*
 * Reads environment variables, treating a variable that is unset, not valid UTF-8 or blank as
 * absent; env_flag builds on env_value and turns a small set of words into a boolean.
 */
#include "core/environment.hpp"

#include "common/text.hpp"

#include <cstdlib>
#include <string_view>

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  const std::string_view text(value);
  if (!text::is_valid_utf8(text) || text::is_blank(text)) {
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<bool> env_flag(const char* name) {
  const auto value = env_value(name);
  if (!value) {
    return std::nullopt;
  }
  // Not trimmed: " yes" is neither true nor false, so it gives nullopt, as does any unknown word.
  const std::string word = text::ascii_lower(*value);
  if (word == "1" || word == "true" || word == "yes" || word == "on") {
    return true;
  }
  if (word == "0" || word == "false" || word == "no" || word == "off") {
    return false;
  }
  return std::nullopt;
}
