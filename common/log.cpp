#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

void log_line_with_prefix(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message);
  // Messages quote what clients and servers sent; a line break there would start a line that
  // looks like one of ours.
  for (size_t i = prefix.size(); i < line.size(); ++i) {
    if (line[i] == '\n' || line[i] == '\r') {
      line[i] = ' ';
    }
  }
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return; // nobody reads stderr: nothing else to do
    }
    done += static_cast<size_t>(n);
  }
}

void log_line(std::string_view message) { log_line_with_prefix("[zelvoai-mcp] ", message); }
