#pragma once
#include <string>

// The system's own words for an errno value, as strerror() gives them ("No such file or
// directory"; "Unknown error 1234" for a value it does not know). Safe in any thread.
std::string errno_text(int error);
