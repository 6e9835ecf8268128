#pragma once
// A program started for a test or a benchmark, with the standard streams it is asked for on
// pipes of ours (close-on-exec, so no other child inherits them).
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildOptions {
  bool pipe_stdin = true; // else the child shares ours
  bool pipe_stdout = true;
  enum class Stderr { pipe, discard, append_to_file } stderr_to = Stderr::pipe;
  std::filesystem::path stderr_file; // for append_to_file (created 0600 if absent)
};

// The child and our ends of its pipes; -1 where a stream is not piped.
struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  int errors = -1;
};

// Starts `program` with `args` (argv[0] first). A start that fails gives pid -1, no descriptors
// open, and posix_spawn's error in `error`.
Child start_child(const std::string& program, const std::vector<std::string>& args,
                  const ChildOptions& options, int* error = nullptr);
