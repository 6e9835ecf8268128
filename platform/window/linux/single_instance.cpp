#include "platform/window/single_instance.hpp"

#include "common/errno_text.hpp"
#include "common/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// A later start's message: working directory, then each argument, every field NUL-terminated;
// the sender's end of the stream closes it. A start with more than this is not ours.
constexpr size_t k_max_message = 1 << 20;
constexpr std::string_view k_ack = "ok\n";
// A peer that connects and then says nothing is dropped after this long.
constexpr guint k_peer_timeout_seconds = 5;

using file_io::Fd;

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The name begins with a NUL byte: an abstract socket, no file in the file system.
SocketAddress abstract_address(std::string_view identifier) {
  SocketAddress a;
  a.address.sun_family = AF_UNIX;
  const std::string name = std::string(identifier) + "." + std::to_string(::getuid());
  const size_t length = std::min(name.size(), sizeof(a.address.sun_path) - 1);
  a.address.sun_path[0] = '\0';
  name.copy(a.address.sun_path + 1, length);
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  return a;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::nullopt;
  }
  return credentials.uid;
}

std::string encode(const SecondStart& start) {
  std::string message = start.working_directory;
  message += '\0';
  for (const auto& argument : start.arguments) {
    message += argument;
    message += '\0';
  }
  return message;
}

std::optional<SecondStart> decode(std::string_view message) {
  if (message.empty() || message.back() != '\0') {
    return std::nullopt;
  }
  SecondStart start;
  bool first = true;
  size_t begin = 0;
  while (begin < message.size()) {
    const size_t end = message.find('\0', begin);
    std::string field(message.substr(begin, end - begin));
    if (first) {
      start.working_directory = std::move(field);
      first = false;
    } else {
      start.arguments.push_back(std::move(field));
    }
    begin = end + 1;
  }
  return start;
}

// Waits up to `timeout` for the running instance's acknowledgement.
Result<void> await_ack(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = file_io::Clock::now() + timeout;
  std::string received;
  while (received.size() < k_ack.size()) {
    if (file_io::wait_ready(fd, POLLIN, deadline) == ETIMEDOUT) {
      return fail("die laufende Instanz hat nicht geantwortet");
    }
    char buffer[16];
    const auto n = file_io::read_some(fd, buffer);
    if (!n || *n == 0) {
      return fail("die laufende Instanz hat die Verbindung ohne Antwort beendet");
    }
    received.append(buffer, *n);
  }
  if (received.compare(0, k_ack.size(), k_ack) != 0) {
    return fail("unerwartete Antwort der laufenden Instanz");
  }
  return {};
}

// One later start talking to us, until its message is complete, it breaks off or times out.
struct Peer {
  Fd fd;
  std::string message;
  guint io_source = 0;
  guint timeout_source = 0;
  SingleInstance::Listener* listener = nullptr;
};

void drop_peer(Peer* peer);

} // namespace

struct SingleInstance::Listener {
  Fd fd;
  guint source = 0;
  std::function<void(SecondStart)> on_second_start;
  std::set<Peer*> peers;

  ~Listener() {
    if (source != 0) {
      g_source_remove(source);
    }
    while (!peers.empty()) {
      drop_peer(*peers.begin());
    }
  }
};

namespace {

void drop_peer(Peer* peer) {
  peer->listener->peers.erase(peer);
  if (peer->io_source != 0) {
    g_source_remove(peer->io_source);
  }
  if (peer->timeout_source != 0) {
    g_source_remove(peer->timeout_source);
  }
  delete peer;
}

gboolean on_peer_timeout(gpointer raw) {
  auto* peer = static_cast<Peer*>(raw);
  peer->timeout_source = 0; // this source ends by returning FALSE
  drop_peer(peer);
  return G_SOURCE_REMOVE;
}

gboolean on_peer_readable(gint fd, GIOCondition, gpointer raw) {
  auto* peer = static_cast<Peer*>(raw);
  for (;;) {
    char buffer[4096];
    const auto n = file_io::read_some(fd, buffer);
    if (n && *n > 0) {
      peer->message.append(buffer, *n);
      if (peer->message.size() > k_max_message) {
        break;
      }
      continue;
    }
    if (!n && (n.error() == EAGAIN || n.error() == EWOULDBLOCK)) {
      return G_SOURCE_CONTINUE;
    }
    if (n) {
      // The whole message is here: act on it first, so that the window is up by the time the
      // later start sees the acknowledgement and ends.
      auto start = decode(peer->message);
      if (start && peer->listener->on_second_start) {
        peer->listener->on_second_start(std::move(*start));
      }
      if (start) {
        (void)file_io::send_fd(fd, k_ack); // a later start that has gone cannot be told
      }
    }
    break;
  }
  peer->io_source = 0; // this source ends by returning FALSE
  drop_peer(peer);
  return G_SOURCE_REMOVE;
}

gboolean on_listener_readable(gint fd, GIOCondition, gpointer raw) {
  auto* listener = static_cast<SingleInstance::Listener*>(raw);
  for (;;) {
    Fd connection(::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (connection.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return G_SOURCE_CONTINUE; // EAGAIN: nothing more waiting; other errors: try next time
    }
    // Anyone on this machine can reach an abstract socket; only our own user's starts count.
    if (peer_uid(connection.get()) != ::getuid()) {
      continue;
    }
    auto* peer = new Peer{std::move(connection), {}, 0, 0, listener};
    listener->peers.insert(peer);
    peer->io_source =
        g_unix_fd_add(peer->fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      on_peer_readable, peer);
    peer->timeout_source = g_timeout_add_seconds(k_peer_timeout_seconds, on_peer_timeout, peer);
  }
}

} // namespace

SingleInstance::SingleInstance(std::unique_ptr<Listener> listener)
    : m_listener(std::move(listener)) {}

SingleInstance::~SingleInstance() = default;

Result<SingleInstance::Claim> SingleInstance::claim(std::string_view identifier,
                                                    const SecondStart& start,
                                                    std::chrono::milliseconds ack_timeout) {
  const SocketAddress address = abstract_address(identifier);
  const auto* sockaddr_ptr = reinterpret_cast<const sockaddr*>(&address.address);
  const auto deadline = std::chrono::steady_clock::now() + ack_timeout;
  for (;;) {
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) {
      return fail("Einzelinstanz-Socket: " + errno_text(errno));
    }
    if (::bind(listener.get(), sockaddr_ptr, address.length) == 0) {
      if (::listen(listener.get(), 16) != 0) {
        return fail("Einzelinstanz-Socket: " + errno_text(errno));
      }
      auto state = std::make_unique<Listener>();
      state->fd = std::move(listener);
      return Claim(std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state))));
    }
    if (errno != EADDRINUSE) {
      return fail("Einzelinstanz-Socket: " + errno_text(errno));
    }

    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) {
      return fail("Einzelinstanz-Socket: " + errno_text(errno));
    }
    if (::connect(client.get(), sockaddr_ptr, address.length) != 0) {
      // The name is taken but nobody accepts: an instance that is just starting or ending. Try
      // again until it listens or its name is free, within the same bound as the answer.
      if ((errno == ECONNREFUSED || errno == EAGAIN) &&
          std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return fail("laufende Instanz nicht erreichbar: " + errno_text(errno));
    }
    // The name is open to every user; a listener of someone else must not learn our start.
    const auto owner = peer_uid(client.get());
    if (owner != ::getuid()) {
      return fail("Einzelinstanz-Socket gehört einem anderen Benutzer" +
                  (owner ? " (uid " + std::to_string(*owner) + ")" : std::string()));
    }
    if (auto sent = file_io::send_fd(client.get(), encode(start)); !sent) {
      return fail("laufende Instanz nicht erreichbar: " + sent.error());
    }
    if (::shutdown(client.get(), SHUT_WR) != 0) {
      return fail("laufende Instanz nicht erreichbar: " + errno_text(errno));
    }
    const auto left = std::max(std::chrono::milliseconds(1),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
    if (auto acknowledged = await_ack(client.get(), left); !acknowledged) {
      return fail(acknowledged.error());
    }
    return Claim(HandedOver{});
  }
}

void SingleInstance::watch(std::function<void(SecondStart)> on_second_start) {
  m_listener->on_second_start = std::move(on_second_start);
  m_listener->source =
      g_unix_fd_add(m_listener->fd.get(), G_IO_IN, on_listener_readable, m_listener.get());
}

} // namespace platform
