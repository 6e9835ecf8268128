/*
 * Wraps POSIX descriptors for the rest of the program. Fd owns one descriptor. read_some,
 * write_some and send_some each pass one system call through repeat(), which retries after EINTR
 * and, when a deadline is given, waits in wait_ready() until the descriptor can go on. write_fd
 * and send_fd loop over those through put_all() until every byte is out. read_file reads a whole
 * file through read_some() under a byte bound. replace_file_at first clears stale temporaries,
 * then fills an exclusive temporary with write_fd(), flushes it, closes it and renames it over the
 * target.
 */
#include "common/file_io.hpp"

#include "common/errno_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_io {
namespace {

// poll()'s timeout for `deadline`: rounded up, so that a wait never ends before it.
int poll_timeout(Clock::time_point deadline) {
  // A deadline of k_wait_forever becomes poll()'s -1, which blocks without limit; a deadline
  // already past becomes 0, a check that does not block.
  if (deadline == k_wait_forever) {
    return -1;
  }
  const auto now = Clock::now();
  if (deadline <= now) {
    return 0;
  }
  // Rounding up turns 1.2 ms left into 2, so poll() cannot return before the deadline; the cap of
  // 2^30 ms keeps a far deadline within an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(ms, int64_t{1} << 30));
}

// Runs `attempt` (a read, write or send returning ssize_t) until it is not interrupted, waiting
// for `events` in between as `wait_until` says.
template <typename Attempt>
tl::expected<std::size_t, int> repeat(int fd, short events, Clock::time_point wait_until,
                                      Attempt attempt) {
  for (;;) {
    const ssize_t n = attempt();
    // The value counts bytes, so 0 (end of input, or nothing taken) is a success here and is left
    // to the caller to judge.
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    // Both names are tested because EAGAIN and EWOULDBLOCK need not be the same value. With
    // k_no_wait the EAGAIN goes back to the caller; otherwise a failed or timed-out wait
    // (ETIMEDOUT) ends the loop, and readiness runs the attempt again.
    if ((error == EAGAIN || error == EWOULDBLOCK) && wait_until != k_no_wait) {
      if (const int waited = wait_ready(fd, events, wait_until); waited != 0) {
        return tl::unexpected(waited);
      }
      continue;
    }
    return tl::unexpected(error);
  }
}

template <typename Some> Result<void> put_all(std::string_view data, Some some) {
  while (!data.empty()) {
    const auto n = some(data);
    if (!n) {
      return fail(errno_text(n.error()));
    }
    if (*n == 0) {
      return fail("nichts geschrieben"); // would repeat for ever
    }
    // Only the bytes taken are dropped, so a short count of 3 out of 10 leaves 7 for the next
    // call.
    data.remove_prefix(*n);
  }
  return {};
}

tl::unexpected<ReadError> unreadable(int error) {
  return tl::unexpected(ReadError{ReadFailure::unreadable, errno_text(error)});
}

constexpr std::string_view k_temp_letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t k_temp_random = 6;

// The temporary file of `name` that replace_file_at() makes: "." + name + "." + six letters or
// digits.
bool is_temporary_of(std::string_view candidate, std::string_view name) {
  // The size test runs first, so the indexing after it cannot pass the end. For name "a" a
  // candidate must be 9 bytes, such as ".a.Xy12Qz".
  if (candidate.size() != name.size() + 2 + k_temp_random || candidate.front() != '.' ||
      candidate.substr(1, name.size()) != name || candidate[name.size() + 1] != '.') {
    return false;
  }
  const auto random = candidate.substr(name.size() + 2);
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return k_temp_letters.find(c) != std::string_view::npos; });
}

std::string temporary_name(std::string_view name) {
  unsigned char bytes[k_temp_random];
  // getrandom() with GRND_NONBLOCK can fail, for example before the kernel's pool is ready, or
  // fill fewer bytes; any such answer falls back to the clock-and-pid mix below.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Only a name that nobody else uses is needed, and O_EXCL makes sure of that.
    auto mix = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::getpid()) << 40);
    // Each byte takes the low bits of the mix, which is then stirred by a multiply, an add and a
    // shift, so the six bytes differ.
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005u + 1442695040888963407u;
      mix ^= mix >> 29;
    }
  }
  std::string temp = ".";
  temp.append(name).push_back('.');
  for (const unsigned char b : bytes) {
    // Each byte picks one of the 62 letters and digits, so a temporary is always the name plus 8
    // bytes, which is_temporary_of() relies on.
    temp.push_back(k_temp_letters[b % k_temp_letters.size()]);
  }
  return temp;
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A replace that was ended between making its temporary file and the rename left that file
// behind, with whatever the caller wrote (a password, say).
void remove_stale_temporaries(int dir_fd, std::string_view name) {
  // A fresh descriptor on the same folder is opened because dir_fd may be O_PATH, which cannot be
  // listed; any failure just skips the cleanup, and the replace goes on.
  Fd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) {
    return;
  }
  // fdopendir() takes over the descriptor only on success; until then `listing` still owns it and
  // closes it on the early return.
  const std::unique_ptr<DIR, DirClose> dir(::fdopendir(listing.get()));
  if (!dir) {
    return;
  }
  (void)listing.release(); // the DIR owns it now
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_temporary_of(entry->d_name, name)) {
      continue;
    }
    struct stat st {};
    // The entry itself is examined, not a link's target, and only a regular file of the effective
    // user is removed, so a link or another user's file with a matching name is left alone.
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int Fd::release() noexcept {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void Fd::reset(int fd) noexcept {
  // A negative value means no descriptor, so resetting an empty Fd makes no system call.
  if (m_fd >= 0) {
    ::close(m_fd);
  }
  m_fd = fd;
}

Result<void> Fd::close() {
  // Closed even when close() fails: repeating it after EINTR could close a descriptor that
  // another thread has just been given.
  if (::close(release()) != 0) {
    // release() has already set the member to -1, so the destructor does nothing more whatever
    // close() answered.
    return fail(errno_text(errno));
  }
  return {};
}

int wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n > 0) {
      return 0;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // With k_wait_forever this point is never reached, as poll(-1) does not return 0; otherwise
    // only a genuine timeout leaves the loop.
    if (Clock::now() < deadline) {
      continue; // poll() woke before the deadline
    }
    return ETIMEDOUT;
  }
}

tl::expected<std::size_t, int> read_some(int fd, std::span<char> buffer,
                                         Clock::time_point wait_until) {
  return repeat(fd, POLLIN, wait_until, [&] { return ::read(fd, buffer.data(), buffer.size()); });
}

tl::expected<std::size_t, int> write_some(int fd, std::string_view data,
                                          Clock::time_point wait_until) {
  return repeat(fd, POLLOUT, wait_until, [&] { return ::write(fd, data.data(), data.size()); });
}

tl::expected<std::size_t, int> send_some(int fd, std::string_view data, int flags,
                                         Clock::time_point wait_until) {
  return repeat(fd, POLLOUT, wait_until,
                [&] { return ::send(fd, data.data(), data.size(), flags | MSG_NOSIGNAL); });
}

Result<void> write_fd(int fd, std::string_view data, Clock::time_point wait_until) {
  return put_all(data, [&](std::string_view rest) { return write_some(fd, rest, wait_until); });
}

Result<void> send_fd(int fd, std::string_view data, Clock::time_point wait_until) {
  return put_all(data, [&](std::string_view rest) { return send_some(fd, rest, 0, wait_until); });
}

tl::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                               std::size_t max_bytes) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return unreadable(errno);
  }
  std::string content;
  struct stat st {};
  // The size from fstat() only reserves memory, and only for a regular file within the bound; a
  // device or a file that reports size 0 is still read, with the string growing as it goes.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uintmax_t>(st.st_size) <= max_bytes) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const auto n = read_some(fd.get(), buffer);
    if (!n) {
      return unreadable(n.error());
    }
    if (*n == 0) {
      return content;
    }
    // content.size() never exceeds max_bytes, so the subtraction cannot wrap. With a bound of 10
    // and 8 bytes held, a read of 3 fails and a read of 2 fits. A file of exactly max_bytes is
    // accepted, because its last read returns 0.
    if (*n > max_bytes - content.size()) {
      return tl::unexpected(ReadError{ReadFailure::too_large,
                                      fmt::format("die Datei ist größer als {} Bytes", max_bytes)});
    }
    content.append(buffer, *n);
  }
}

Result<void> replace_file_at(int dir_fd, std::string_view name, std::string_view content,
                             mode_t mode) {
  remove_stale_temporaries(dir_fd, name);
  std::string temp;
  Fd fd;
  int error = 0;
  // Only EEXIST, a name that already exists, leads to a new random name, at most 100 times; any
  // other error ends the loop at once.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temp = temporary_name(name);
    fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // errno is saved at once, because the next temporary_name() or the fail() below may change it.
    error = errno;
    if (!fd.valid() && error != EEXIST) {
      break;
    }
  }
  if (!fd.valid()) {
    return fail(errno_text(error));
  }
  // fd.reset() closes the temporary if it is still open; after fd.close() it holds -1 and does
  // nothing. The unlink then removes the partial file.
  const auto abandon = [&](std::string why) {
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(std::move(why));
  };
  if (auto written = write_fd(fd.get(), content); !written) {
    return abandon(std::move(written.error()));
  }
  // The data must be on disk before the rename, or a crash could leave `name` pointing at an empty
  // or partial file.
  if (::fsync(fd.get()) != 0) {
    return abandon(errno_text(errno));
  }
  // A close can report a write error that the writes themselves did not, so it is checked before
  // the rename.
  if (auto closed = fd.close(); !closed) {
    return abandon(std::move(closed.error()));
  }
  // renameat() needs a NUL-terminated name, which a string_view does not promise.
  const std::string target(name);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) {
    return abandon(errno_text(errno));
  }
  // Makes the rename itself durable; the file is already complete, so a failure here is moot.
  const Fd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) {
    ::fsync(folder.get());
  }
  return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                          mode_t mode) {
  // A bare name such as "notes.txt" has an empty parent path, so the working folder "." is used.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // O_PATH: creating a file needs only the right to write and search the folder, not to list it.
  const Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return fail(errno_text(errno));
  }
  return replace_file_at(dir_fd.get(), path.filename().string(), content, mode);
}

} // namespace file_io
