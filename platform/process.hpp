#pragma once
#include <string>
#include <vector>

namespace platform {

// This process's command-line arguments, the program's own path first, as the kernel keeps them
// (/proc/self/cmdline); bytes as given, whether or not they are valid UTF-8.
std::vector<std::string> process_arguments();

// The current working directory, or "" when it cannot be determined.
std::string working_directory();

} // namespace platform
