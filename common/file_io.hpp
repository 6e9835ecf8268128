#pragma once
#include "common/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

// Descriptors and whole files: an owner that closes, reads and writes that go on through EINTR
// and short counts, a bounded read of a whole file and a replace that never leaves half a file.
// Failures carry the system's text (errno_text()).
namespace file_io {

// Owns one open descriptor (or none: -1) and closes it when it goes; a move hands it on.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) noexcept : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes the descriptor held, if any, and takes `fd` instead. A failing close goes unnoticed.
  void reset(int fd = -1) noexcept;
  // Closes now, for a caller that must know: a close can be the first to report that written
  // data did not reach the file.
  [[nodiscard]] Result<void> close();

private:
  int m_fd = -1;
};

using Clock = std::chrono::steady_clock;

// How long a read or write waits when a non-blocking descriptor cannot go on at once (EAGAIN):
// not at all, without bound, or up to a point in time (pass that time_point itself).
inline constexpr Clock::time_point k_no_wait = Clock::time_point::min();
inline constexpr Clock::time_point k_wait_forever = Clock::time_point::max();

// Waits with poll() until `fd` is ready for `events` (an error or hang-up on it counts as ready:
// the next call on it says what happened). Answers 0 then, ETIMEDOUT once `deadline` has passed
// (a descriptor that is ready at the deadline still counts as ready), else poll()'s errno.
[[nodiscard]] int wait_ready(int fd, short events, Clock::time_point deadline);

// One read(2) into `buffer`, repeated after EINTR and, on a non-blocking descriptor, after waiting
// as `wait_until` says: the bytes read (0 at the end of the input), or the errno (EAGAIN when not
// waiting, ETIMEDOUT when the deadline passed).
[[nodiscard]] tl::expected<std::size_t, int> read_some(int fd, std::span<char> buffer,
                                                       Clock::time_point wait_until = k_no_wait);
// The same for one write(2) of as much of `data` as the descriptor takes.
[[nodiscard]] tl::expected<std::size_t, int> write_some(int fd, std::string_view data,
                                                        Clock::time_point wait_until = k_no_wait);
// The same for one send(2) on a socket with `flags` and MSG_NOSIGNAL: a peer that has gone
// answers EPIPE instead of raising SIGPIPE.
[[nodiscard]] tl::expected<std::size_t, int> send_some(int fd, std::string_view data, int flags,
                                                       Clock::time_point wait_until = k_no_wait);

// Writes all of `data` with write_some() until every byte is out. A descriptor that takes no
// bytes at all fails with "nichts geschrieben". Part of `data` may be out when it fails.
[[nodiscard]] Result<void> write_fd(int fd, std::string_view data,
                                    Clock::time_point wait_until = k_no_wait);
// write_fd() for a socket, through send_some() without flags of its own.
[[nodiscard]] Result<void> send_fd(int fd, std::string_view data,
                                   Clock::time_point wait_until = k_no_wait);

enum class ReadFailure {
  unreadable, // missing, not accessible, a folder, a failed read: the message is the system's
  too_large,  // more than the caller's bound
};
struct ReadError {
  ReadFailure kind;
  std::string message;
};

// The whole content of `path`, in bytes as they are. A file of more than `max_bytes` bytes is
// refused once that many have been read, so that a mistaken path (a device, a huge log) is never
// read into memory whole.
[[nodiscard]] tl::expected<std::string, ReadError> read_file(const std::filesystem::path& path,
                                                             std::size_t max_bytes);

// Makes `name` in the folder `dir_fd` a file holding exactly `content`, in one step for every
// reader: the content goes into a temporary file beside it (".<name>.XXXXXX", six letters or
// digits, created with `mode` less the umask), is flushed to disk and renamed over `name`; then
// the rename is flushed too. A failure at any point leaves the earlier file as it was and removes
// the temporary. Temporaries that an earlier replace left behind, ended between creating and
// renaming, are removed first: only names of that form, only regular files of this user (a link
// is not followed). `dir_fd` may be an O_PATH descriptor.
[[nodiscard]] Result<void> replace_file_at(int dir_fd, std::string_view name,
                                           std::string_view content, mode_t mode = 0600);
// replace_file_at() in the folder of `path` (the working directory when it names none).
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view content,
                                        mode_t mode = 0600);

} // namespace file_io
