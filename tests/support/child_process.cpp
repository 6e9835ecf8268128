/*
 * Starts a child process with posix_spawn, connecting whichever of its stdin, stdout and stderr
 * the options ask for to pipes and returning the parent's ends in a Child. The pipes are made
 * first, then the spawn file actions that dup2 the child's ends onto the standard descriptors,
 * then the spawn itself. Afterwards the parent closes the child's ends, and on failure closes
 * every end, so no descriptor stays open.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  // Returns true without making a pipe when none is wanted, and false only when pipe2 fails, in
  // which case both ends stay -1.
  bool open(bool wanted) {
    int fds[2];
    if (!wanted || ::pipe2(fds, O_CLOEXEC) != 0) {
      return !wanted;
    }
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
};

void close_if_open(int fd) {
  if (fd >= 0) {
    ::close(fd);
  }
}

} // namespace

Child start_child(const std::string& program, const std::vector<std::string>& args,
                  const ChildOptions& options, int* error) {
  using Stderr = ChildOptions::Stderr;
  Pipe in, out, err;
  if (!in.open(options.pipe_stdin) || !out.open(options.pipe_stdout) ||
      !err.open(options.stderr_to == Stderr::pipe)) {
    for (const int fd :
         {in.read_end, in.write_end, out.read_end, out.write_end, err.read_end, err.write_end}) {
      close_if_open(fd);
    }
    if (error != nullptr) {
      *error = EMFILE;
    }
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    // dup2 clears close-on-exec on the target descriptor, so the child keeps its standard streams
    // while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, in.read_end, STDIN_FILENO);
  }
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  }
  switch (options.stderr_to) {
  case Stderr::pipe:
    posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
    break;
  case Stderr::discard:
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    break;
  case Stderr::append_to_file:
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    break;
  }
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  Child child;
  const int spawned =
      ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, because a reader of from_child sees end-of-file only
  // once every write end, including ours, is closed.
  close_if_open(in.read_end);
  close_if_open(out.write_end);
  close_if_open(err.write_end);
  if (spawned != 0) {
    close_if_open(in.write_end);
    close_if_open(out.read_end);
    close_if_open(err.read_end);
    if (error != nullptr) {
      *error = spawned;
    }
    return {};
  }
  child.to_child = in.write_end;
  child.from_child = out.read_end;
  child.errors = err.read_end;
  return child;
}
