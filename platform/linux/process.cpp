/*
 * Reads this process's command line from procfs and its working directory through getcwd; the two
 * functions share no state.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace platform {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Each argument ends with a NUL; an empty argument is an empty field between two of them.
  std::vector<std::string> arguments;
  size_t start = 0;
  // For raw bytes a, NUL, NUL, b this yields "a", "" and "b"; a last field without its NUL still
  // counts, and an unreadable file gives no arguments.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) {
      end = raw.size();
    }
    arguments.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return arguments;
}

std::string working_directory() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Doubles from 4096 bytes; the size is checked before growing, so the last attempt is 2 MiB.
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

} // namespace platform
