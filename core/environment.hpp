#pragma once
#include <optional>
#include <string>

// Set, valid UTF-8 and not blank: the value, untrimmed.
std::optional<std::string> env_value(const char* name);
// env_value lower-cased in ASCII: 1/true/yes/on -> true, 0/false/no/off -> false.
std::optional<bool> env_flag(const char* name);
