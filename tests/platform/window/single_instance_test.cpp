/*
 * Exercises SingleInstance. The first claim of a name wins and receives a unique_ptr. A later
 * claim sends its arguments and working folder to the holder, and it returns HandedOver once the
 * holder has run its watch callback. Delivery happens on the default GLib main context, so tests
 * that expect a handover pump that context themselves while the second claim runs on another
 * thread. Other cases check that the name is free again once the holder is destroyed or killed,
 * that a holder that never answers causes a failure within the given bound, and, under root, that
 * another user's connection or listener is refused.
 */
#include "platform/window/single_instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <glib.h>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::SecondStart;
using platform::SingleInstance;
using namespace std::chrono_literals;

namespace {

// A name of its own for each test, so that neither a running program nor another test answers.
std::string test_identifier() {
  // A per-process counter joined with the process id keeps names distinct between the tests of one
  // run and between runs at the same time.
  static int counter = 0;
  return "com.morvent.zelvoaibridge.test." + std::to_string(::getpid()) + "." +
         std::to_string(++counter);
}

// Runs the default main context, as the UI thread does, until `done` is ready or time is up.
template <typename T> bool pump_until_ready(std::future<T>& done, std::chrono::milliseconds limit) {
  // Each pass dispatches pending events without blocking, then sleeps 1 ms so the loop does not
  // spin. The result is false when the deadline passes first.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(0ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Dispatches main-context events for the whole span, for waits that have no future to watch.
void pump_for(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

// A first claim holds the owning pointer. Both helpers return false for a failed claim.
bool is_first(const Result<SingleInstance::Claim>& claim) {
  return claim && std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim);
}
bool handed_over(const Result<SingleInstance::Claim>& claim) {
  return claim && std::holds_alternative<SingleInstance::HandedOver>(*claim);
}

} // namespace

TEST(SingleInstance, LaterStartHandsItsArgumentsAndFolderToTheFirst) {
  const std::string id = test_identifier();
  auto first = SingleInstance::claim(id, {});
  ASSERT_TRUE(is_first(first));
  std::vector<SecondStart> received;
  // std::get<0> is the unique_ptr alternative, which is_first has just confirmed.
  std::get<0>(*first)->watch([&](SecondStart s) { received.push_back(std::move(s)); });

  // The arguments include spaces, an empty string and raw high bytes, and the folder contains a
  // space, so the transfer must keep every argument intact and separate.
  const SecondStart later{{"/opt/zelvoaibridge", "--autostart", "mit Leerzeichen", "", "\xff\xfe"},
                          "/home/anna/Mein Ordner"};
  // The second claim has to run on another thread: it waits for an acknowledgement, and the
  // acknowledgement needs this thread's main loop to run.
  auto second = std::async(std::launch::async, [&] { return SingleInstance::claim(id, later); });
  ASSERT_TRUE(pump_until_ready(second, 5s));
  const auto outcome = second.get();
  EXPECT_TRUE(handed_over(outcome)) << (outcome ? "" : outcome.error());
  // The first instance has acted before it acknowledged: the later start ends after that.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], later);
}

TEST(SingleInstance, EndedOrKilledInstanceLeavesTheNameFree) {
  const std::string id = test_identifier();
  {
    auto first = SingleInstance::claim(id, {});
    ASSERT_TRUE(is_first(first));
  }
  EXPECT_TRUE(is_first(SingleInstance::claim(id, {}))); // released with the object

  // The pipe lets the child report whether it won the claim before the parent kills it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A forked child holds the name, so its end can be abrupt, by SIGKILL.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = SingleInstance::claim(id, {});
    const char c = is_first(held) ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ::kill(child, SIGKILL); // no chance to clean up: the kernel drops the abstract name
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The name must be claimable again as soon as the killed child has been reaped.
  EXPECT_TRUE(is_first(SingleInstance::claim(id, {})));
}

// The holder watches, but its main loop never runs, so the request goes unanswered. With a 300 ms
// bound the claim must fail with the German no-answer text, well under 3 s.
TEST(SingleInstance, RunningInstanceThatDoesNotAnswerIsAFailureWithinTheBound) {
  const std::string id = test_identifier();
  auto first = SingleInstance::claim(id, {});
  ASSERT_TRUE(is_first(first));
  std::get<0>(*first)->watch([](SecondStart) {}); // watched, but the main loop never runs
  const auto started = std::chrono::steady_clock::now();
  const auto second = SingleInstance::claim(id, {{"x"}, "/"}, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "die laufende Instanz hat nicht geantwortet");
  EXPECT_LT(took, 3s);
}

// These cases fork a child that switches to uid 65534, which needs root, so they are skipped
// otherwise.
class SingleInstanceOtherUser : public testing::Test {
protected:
  void SetUp() override {
    if (::getuid() != 0) {
      GTEST_SKIP() << "needs root to act as a second user";
    }
  }
  static constexpr uid_t k_other_uid = 65534;
};

// Another user connects to the held name and sends a message. The holder must close the connection
// without answering and without calling its watcher.
TEST_F(SingleInstanceOtherUser, StartOfAnotherUserIsNotTaken) {
  const std::string id = test_identifier();
  auto first = SingleInstance::claim(id, {});
  ASSERT_TRUE(is_first(first));
  int calls = 0;
  std::get<0>(*first)->watch([&](SecondStart) { ++calls; });

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user reaches the name (abstract sockets have no permissions) and says its piece.
    if (::setuid(k_other_uid) != 0) {
      ::_exit(3);
    }
    // The child builds the abstract address by hand: a leading NUL byte in sun_path, then the id
    // with the ".0" suffix, and a length that counts only those bytes, since abstract names are
    // not NUL-terminated.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = id + ".0";
    name.copy(address.sun_path + 1, name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ::_exit(4);
    }
    // Two NUL-terminated fields; sizeof - 1 leaves out the array's own final NUL.
    const char message[] = "/\0/opt/x\0";
    (void)::send(fd, message, sizeof message - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char reply[8];
    // A 2 s receive timeout keeps the child from hanging. Exit 5 means either a reply arrived or
    // the wait timed out; 3 and 4 mean setuid or connect failed.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    // Closed without an answer (a reset, since the message was left unread), not timed out.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
  }
  // The parent pumps its main loop while it waits, so the holder can accept and reject the
  // connection. A final 50 ms lets any late callback run before calls is checked.
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    pump_for(10ms);
  }
  pump_for(50ms);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(calls, 0);
}

// A listener owned by another user already holds the name. The claim must see who owns it and
// refuse, quoting that uid, rather than hand the arguments and folder to it.
TEST_F(SingleInstanceOtherUser, ListenerOfAnotherUserIsNotTold) {
  const std::string id = test_identifier();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Someone else squats on our name.
    if (::setuid(k_other_uid) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = id + ".0";
    name.copy(address.sun_path + 1, name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // The child reports through the pipe whether bind and listen both succeeded, then waits to be
    // killed.
    const char ok =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0
            ? 'y'
            : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The claim is made while the other user's listener is still alive; the child is killed only
  // afterwards.
  const auto claim = SingleInstance::claim(id, {{"/opt/x"}, "/geheim"}, 500ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "Einzelinstanz-Socket gehört einem anderen Benutzer (uid 65534)");
}
