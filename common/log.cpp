#include "common/log.hpp"

#include "common/file_io.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long one line may wait for a reader that is behind. A line that cannot go out by then is
// dropped, and so is every later one that does not fit at once, until one goes out whole again:
// a client that never reads stderr costs this wait once, not once per line.
constexpr std::chrono::milliseconds k_line_wait{20};

enum class Kind {
  blocking, // a file or a terminal: written as it comes
  pipe,     // through a descriptor of our own with O_NONBLOCK
  socket,   // send() with MSG_DONTWAIT
};

// What stderr is, found out again whenever descriptor 2 comes to name something else.
struct Sink {
  std::mutex mutex; // one line at a time, so that lines of several threads never interleave
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  Kind kind = Kind::blocking;
  // A new open file description of the same pipe: O_NONBLOCK set on descriptor 2 itself would
  // change the description that the parent process and our children share. A plain int, not an
  // owner: threads may still log while the process ends and statics are destroyed.
  int own_fd = -1;
  bool stalled = false; // the last line did not go out whole: later lines do not wait
  bool torn = false;    // part of the last line went out: the next one first ends it
};

Sink& sink() {
  static Sink s;
  return s;
}

void identify(Sink& s, const struct stat& st) {
  if (s.own_fd >= 0) {
    ::close(s.own_fd);
    s.own_fd = -1;
  }
  s.known = false;
  s.kind = Kind::blocking;
  s.stalled = false;
  s.torn = false;
  if (S_ISSOCK(st.st_mode)) {
    s.kind = Kind::socket;
  } else if (S_ISFIFO(st.st_mode)) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      s.kind = Kind::pipe;
      s.own_fd = fd;
    } else if (errno == ENXIO) {
      return; // a named pipe nobody has open for reading: asked again with the next line
    }
    // without /proc the pipe is written as it comes, as a file is
  }
  s.known = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
}

// A pipe whose reader is gone answers EPIPE and raises SIGPIPE, which the setup program does not
// ignore: the signal is blocked in this thread for the write and taken back when it raised one.
class SigpipeHeld {
public:
  SigpipeHeld() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
  }
  ~SigpipeHeld() {
    if (m_broken && !m_was_pending) {
      const timespec none{};
      while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  void broken() { m_broken = true; }

private:
  sigset_t m_pipe{};
  sigset_t m_previous{};
  bool m_was_pending = false;
  bool m_broken = false;
};

// A line of at most PIPE_BUF bytes goes into a pipe whole or not at all; a longer one may go out
// in parts, and when its rest cannot follow in time, the next line that goes out starts with the
// line feed that ends it.
void write_without_blocking(Sink& s, std::string_view message_line) {
  std::string with_end;
  std::string_view line = message_line;
  size_t lead = 0;
  if (s.torn) {
    with_end.reserve(message_line.size() + 1);
    with_end.append("\n").append(message_line);
    line = with_end;
    lead = 1;
  }
  const int fd = s.kind == Kind::pipe ? s.own_fd : STDERR_FILENO;
  const auto deadline = Clock::now() + (s.stalled ? Clock::duration::zero() : k_line_wait);
  std::optional<SigpipeHeld> held; // send() has MSG_NOSIGNAL
  if (s.kind == Kind::pipe) {
    held.emplace();
  }
  size_t done = 0;
  while (done < line.size()) {
    const std::string_view rest = line.substr(done);
    const auto n = s.kind == Kind::pipe ? file_io::write_some(fd, rest, deadline)
                                        : file_io::send_some(fd, rest, MSG_DONTWAIT, deadline);
    if (n && *n > 0) {
      done += *n;
      continue;
    }
    if (!n && n.error() == EPIPE && held) {
      held->broken();
    }
    break; // out of time, or nobody reads any more
  }
  if (done == line.size()) {
    s.stalled = false;
    s.torn = false;
    return;
  }
  s.stalled = true;
  if (done > lead) {
    s.torn = true; // this line started and did not end
  } else if (done == lead) {
    s.torn = false; // the earlier line was ended, this one was dropped whole
  }
}

void write_line(std::string_view line) {
  Sink& s = sink();
  const std::lock_guard lock(s.mutex);
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) {
    return; // no stderr at all
  }
  if (!s.known || st.st_dev != s.dev || st.st_ino != s.ino) {
    identify(s, st);
    if (!s.known) {
      return; // dropped: a named pipe without a reader
    }
  }
  if (s.kind == Kind::blocking) {
    (void)file_io::write_fd(STDERR_FILENO, line); // nobody reads stderr: nothing else to do
  } else {
    write_without_blocking(s, line);
  }
}

} // namespace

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
  write_line(line);
}

void log_line(std::string_view message) {
  log_line_with_prefix("[zelvoai-mcp] ", message);
}

void log_exception(std::string_view prefix, std::string_view what,
                   std::exception_ptr error) noexcept {
  const char* reason = "unbekannter Fehler";
  try {
    if (error) {
      std::rethrow_exception(error);
    }
  } catch (const std::exception& e) {
    reason = e.what(); // `error` keeps the exception, and with it the text, alive
  } catch (...) {
  }
  try {
    log_line_with_prefix(prefix, std::string(what) + ": " + reason);
  } catch (...) {
  }
}
