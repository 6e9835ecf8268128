#pragma once
// zelvoai-mcp as a child process for the benchmarks: stdin and stdout on pipes, stderr thrown
// away. A failure to start ends the benchmark.
#include "tests/support/child_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline Child spawn(const std::vector<std::string>& args) {
  ChildOptions options;
  options.stderr_to = ChildOptions::Stderr::discard;
  int error = 0;
  Child c = start_child(args[0], args, options, &error);
  if (c.pid < 0) {
    std::fprintf(stderr, "cannot start %s: error %d\n", args[0].c_str(), error);
    std::exit(1);
  }
  return c;
}

} // namespace bench
