#include "common/file_io.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using file_io::Fd;

namespace {

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// A pipe that holds only one page, so that a large write has to wait for its reader.
Pipe small_pipe(bool non_blocking) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  ::fcntl(p.write_end.get(), F_SETPIPE_SZ, 4096);
  if (non_blocking) {
    ::fcntl(p.write_end.get(), F_SETFL, O_NONBLOCK);
  }
  return p;
}

void fill(int fd) {
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
}

void on_signal(int) {}

// Files may grow to `bytes` only, while this lives; a write beyond fails with EFBIG instead of
// raising SIGXFSZ. Stands in for a full disk without needing a file system of its own.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    m_previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_previous);
    rlimit tiny = m_previous;
    tiny.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_previous);
    std::signal(SIGXFSZ, m_previous_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit m_previous{};
  void (*m_previous_handler)(int) = nullptr;
};

} // namespace

TEST(Fd, ClosesOnceAndAMoveHandsTheDescriptorOn) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd first(raw);
    Fd second(std::move(first));
    EXPECT_FALSE(first.valid()); // a moved-from owner that still closed would close it twice
    EXPECT_EQ(second.get(), raw);
    Fd third(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int replaced = third.get();
    third = std::move(second);
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1); // the one it held is closed, not leaked
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// The writer is interrupted by a signal (without SA_RESTART) every few microseconds while a slow
// reader empties a one-page pipe: write(2) comes back with part of the data or with EINTR, and
// poll() with EINTR where the pipe does not block.
TEST(WriteFd, EveryByteArrivesInOrderThroughShortWritesAndSignals) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7 % 251);
  }
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking, waiting" : "blocking");
    Pipe p = small_pipe(non_blocking);
    std::string received;
    std::thread reader([&] {
      char buffer[1000];
      for (;;) {
        const ssize_t n = ::read(p.read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
          received.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          return;
        }
      }
    });
    std::atomic<bool> done{false};
    const pthread_t writer = ::pthread_self();
    std::thread interrupter([&] {
      while (!done) {
        ::pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(20us);
      }
    });
    const auto written = file_io::write_fd(
        p.write_end.get(), data, non_blocking ? file_io::k_wait_forever : file_io::k_no_wait);
    done = true;
    interrupter.join();
    p.write_end.reset();
    reader.join();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data); // not EXPECT_EQ: a mismatch would print a megabyte
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(WriteFd, FailuresCarryTheSystemText) {
  struct Case {
    const char* name;
    std::function<Result<void>()> write;
    const char* text;
  };
  const Case cases[] = {
      {"full disk",
       [] {
         const Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
         return file_io::write_fd(full.get(), "x");
       },
       "No space left on device"},
      {"full pipe, no waiting", // a caller that does not wait must not hang
       [] {
         Pipe p = small_pipe(true);
         fill(p.write_end.get());
         return file_io::write_fd(p.write_end.get(), "x");
       },
       "Resource temporarily unavailable"},
      {"full pipe, deadline passes", // the wait is bounded
       [] {
         Pipe p = small_pipe(true);
         fill(p.write_end.get());
         return file_io::write_fd(p.write_end.get(), "x", file_io::Clock::now() + 20ms);
       },
       "Connection timed out"},
      {"socket whose peer has gone", // EPIPE instead of SIGPIPE, which would end this test
       [] {
         int fds[2] = {-1, -1};
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
         const Fd ours(fds[0]);
         ::close(fds[1]);
         return file_io::send_fd(ours.get(), "x");
       },
       "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = c.write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.text);
  }
}

TEST(ReadFile, HandsBackTheWholeFileUpToTheBound) {
  TempHome home;
  const fs::path dir = home.root();
  home.write_file(dir / "exact", std::string(100, 'a'));
  home.write_file(dir / "one-more", std::string(101, 'a'));
  home.write_file(dir / "empty", "");
  home.write_file(dir / "binary", std::string("\0\xff\n", 3));
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    std::string content; // empty with a failure
    std::optional<file_io::ReadFailure> failure;
    const char* message;
  };
  const Case cases[] = {
      {dir / "exact", std::string(100, 'a'), std::nullopt, ""}, // the bound itself is allowed
      {dir / "one-more", "", file_io::ReadFailure::too_large, "die Datei ist größer als 100 Bytes"},
      {"/dev/zero", "", file_io::ReadFailure::too_large, "die Datei ist größer als 100 Bytes"},
      {dir / "empty", "", std::nullopt, ""},
      {dir / "binary", std::string("\0\xff\n", 3), std::nullopt, ""}, // bytes as they are
      {dir / "missing", "", file_io::ReadFailure::unreadable, "No such file or directory"},
      {dir / "folder", "", file_io::ReadFailure::unreadable, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto content = file_io::read_file(c.path, 100);
    if (!c.failure) {
      ASSERT_TRUE(content) << content.error().message;
      EXPECT_EQ(*content, c.content);
      continue;
    }
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().kind, *c.failure);
    EXPECT_EQ(content.error().message, c.message);
  }
}

TEST(ReplaceFile, WritesTheWholeNewFileWithItsModeAndNothingBeside) {
  TempHome home;
  const fs::path dir = home.root() / "settings";
  home.write_file(dir / "config.json", "an earlier, longer content");
  const mode_t previous_umask = ::umask(022);
  ASSERT_TRUE(file_io::replace_file(dir / "config.json", "{}"));
  EXPECT_EQ(read_file(dir / "config.json"), "{}"); // nothing of the earlier content is left
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);  // it may hold passwords

  const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(file_io::replace_file_at(folder.get(), "entry.desktop", "[Desktop Entry]\n", 0644));
  ::umask(previous_umask);
  EXPECT_EQ(read_file(dir / "entry.desktop"), "[Desktop Entry]\n");
  EXPECT_EQ(mode_of(dir / "entry.desktop"), 0644u);
  EXPECT_THAT(names_in(dir), testing::UnorderedElementsAre("config.json", "entry.desktop"));
}

TEST(ReplaceFile, AFailureOnTheWayLeavesTheEarlierFileAndNoTemporary) {
  TempHome home;
  const fs::path dir = home.root();
  home.write_file(dir / "config.json", "earlier");
  fs::create_directories(dir / "taken" / "inside");
  {
    const FileSizeLimit limit(1024); // the disk fills up halfway through the new content
    const auto written = file_io::replace_file(dir / "config.json", std::string(4096, 'n'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "File too large");
  }
  EXPECT_EQ(read_file(dir / "config.json"), "earlier");

  // The content is complete, but the rename fails: a folder sits where the file belongs.
  const auto renamed = file_io::replace_file(dir / "taken", "new");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));

  const auto missing_folder = file_io::replace_file(dir / "nowhere" / "config.json", "new");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory");
  EXPECT_THAT(names_in(dir), testing::UnorderedElementsAre("config.json", "taken"));
}
