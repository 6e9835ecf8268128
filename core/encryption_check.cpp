/*
 * Asks a SQL Server, over a TCP connection of its own, whether it will encrypt a whole session.
 * check runs the steps in order: resolve (a literal address at once, a name on a detached thread
 * that the caller may stop waiting for, sharing a Lookup), connect_any (non-blocking connects
 * tried address by address), prelogin_packet sent with send_fd, receive_answer with receive_exact,
 * then encryption_answer. The first deadline covers resolving and connecting together; the second
 * starts only once connected and covers the send and the whole answer. The socket is an Fd, so
 * every return closes it.
 */
#include "core/encryption_check.hpp"

#include "common/errno_text.hpp"
#include "common/file_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace encryption_check {
namespace {

using Clock = std::chrono::steady_clock;

// TDS packet types and PRELOGIN options.
constexpr uint8_t k_type_prelogin = 0x12, k_type_reply = 0x04;
// Set on the last packet of a message: prelogin_packet sets it on its only packet, and
// receive_answer stops at the first packet that has it.
constexpr uint8_t k_status_end_of_message = 0x01;
// Type, status, a big-endian length that counts these 8 bytes as well, then 4 more bytes.
constexpr std::size_t k_header_size = 8;
constexpr uint8_t k_option_version = 0x00, k_option_encryption = 0x01, k_option_instance = 0x02,
                  k_option_thread_id = 0x03, k_option_mars = 0x04, k_option_end = 0xFF;
// check accepts only k_encrypt_on and k_encrypt_req; the other two are refusals, and any other
// value is a protocol error.
constexpr uint8_t k_encrypt_off = 0x00, k_encrypt_on = 0x01, k_encrypt_not_sup = 0x02,
                  k_encrypt_req = 0x03;
// A PRELOGIN answer is a few dozen bytes; a TDS packet is at most 32767.
constexpr std::size_t k_max_answer = 32767;

// Returns the tl::unexpected itself, so every function whose result is tl::expected<T,
// CheckFailure> can return it directly.
tl::unexpected<CheckFailure> failed(Failure kind, std::string description) {
  return tl::unexpected(CheckFailure{kind, std::move(description)});
}

using file_io::Fd;

// Frees the list even on the lookup thread's abandoned path, where that thread is the last owner.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// With EAI_SYSTEM the reason is the errno captured after the call; every other code has its own
// text from gai_strerror.
std::string resolver_text(int rc, int error) {
  return rc == EAI_SYSTEM ? errno_text(error) : ::gai_strerror(rc);
}

// One name lookup, shared between the thread that runs it and the caller that may stop waiting.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  // The lookup thread sets `done`, the caller sets `abandoned`, both under `mutex`: whichever
  // takes the lock first decides whether the result is delivered or dropped.
  bool done = false;
  bool abandoned = false;
  int rc = 0, error = 0;
  AddrList list;
};

tl::expected<AddrList, CheckFailure> resolve(const std::string& host, const std::string& service,
                                             Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // A literal address needs no lookup and no thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
    return AddrList(found);
  }
  hints.ai_flags = AI_NUMERICSERV;
  // Shared ownership keeps the Lookup alive for whichever side finishes last; the thread holds its
  // own copies of host, service and hints, so nothing it reads is on the caller's stack after a
  // timeout.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service, hints] {
      addrinfo* result = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      // Read at once, before locking or anything else can change errno; resolver_text needs it for
      // EAI_SYSTEM.
      const int error = errno;
      // Owned before the lock is taken, so the list is freed when the thread returns on the
      // abandoned path.
      AddrList list(result);
      const std::lock_guard lock(lookup->mutex);
      if (lookup->abandoned) {
        return; // the caller has given up: the list goes with this thread
      }
      lookup->done = true;
      lookup->rc = rc;
      lookup->error = error;
      lookup->list = std::move(list);
      lookup->finished.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    return failed(Failure::connect_failed, errno_text(e.code().value()));
  }
  std::unique_lock lock(lookup->mutex);
  // The predicate is checked under the lock before waiting, so a thread that already finished is
  // seen, and spurious wakeups are ignored; false means the deadline passed with `done` still
  // false.
  if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
    // Set under the same lock: the thread then either has already stored its result (which would
    // have made `done` true) or sees the flag later.
    lookup->abandoned = true;
    return failed(Failure::connect_timed_out, "");
  }
  if (lookup->rc != 0) {
    return failed(Failure::connect_failed, resolver_text(lookup->rc, lookup->error));
  }
  return std::move(lookup->list);
}

// The addresses one after the other; the failure is that of the last one tried.
tl::expected<Fd, CheckFailure> connect_any(const addrinfo* list, Clock::time_point deadline) {
  int last_error = 0;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // One deadline for all addresses: a slow address can use up the limit, and the later ones are
    // then not tried.
    if (Clock::now() >= deadline) {
      return failed(Failure::connect_timed_out, "");
    }
    Fd socket(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!socket.valid()) {
      last_error = errno;
      continue;
    }
    if (::connect(socket.get(), a->ai_addr, a->ai_addrlen) == 0) {
      return socket;
    }
    if (errno != EINPROGRESS) {
      last_error = errno;
      continue;
    }
    // A timeout ends the whole check rather than moving on to the next address; any other error is
    // kept and the next address is tried.
    int error = file_io::wait_ready(socket.get(), POLLOUT, deadline);
    if (error == ETIMEDOUT) {
      return failed(Failure::connect_timed_out, "");
    }
    socklen_t length = sizeof error;
    // Once the socket is writable, SO_ERROR holds the outcome of the connect: 0 means connected.
    if (error == 0 && ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error == 0) {
      return socket;
    }
    last_error = error;
  }
  return failed(Failure::connect_failed,
                last_error != 0 ? errno_text(last_error) : "No address associated with hostname");
}

// Only the low 16 bits are written, high byte first; check limits the instance to 1024 bytes, so
// the packet length fits.
void put_u16_be(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// The PRELOGIN that FreeTDS itself sends under "encryption = require" (its version field,
// encryption ON, the instance, the process id, no MARS), so that the server answers the check as
// it answers the session that follows.
std::string prelogin_packet(std::string_view instance) {
  const std::string version("\x09\x00\x00\x00\x00\x00", 6);
  const std::string encryption(1, static_cast<char>(k_encrypt_on));
  std::string instance_value(instance.empty() ? std::string_view("MSSQLServer") : instance);
  // The instance value is NUL-terminated; check has already cut it at its first NUL, so none is
  // sent early.
  instance_value.push_back('\0');
  // The process id goes out low byte first, unlike the big-endian offsets and lengths of the
  // option table.
  const auto pid = static_cast<uint32_t>(::getpid());
  std::string thread_id;
  for (int shift = 0; shift < 32; shift += 8) {
    thread_id.push_back(static_cast<char>((pid >> shift) & 0xFF));
  }
  const std::string mars(1, '\0');
  const std::pair<uint8_t, const std::string*> options[] = {{k_option_version, &version},
                                                            {k_option_encryption, &encryption},
                                                            {k_option_instance, &instance_value},
                                                            {k_option_thread_id, &thread_id},
                                                            {k_option_mars, &mars}};
  std::string table, data;
  // Each table entry is token, 16-bit offset and 16-bit length, 5 bytes, plus the end token: 5·5+1
  // = 26. Offsets count from the start of the payload. With no instance, the data start at 26, 32,
  // 33, 45 and 49, the payload is 50 bytes and the header's length is 58.
  std::size_t offset = std::size(options) * 5 + 1;
  for (const auto& [token, value] : options) {
    table.push_back(static_cast<char>(token));
    put_u16_be(table, offset);
    put_u16_be(table, value->size());
    data += *value;
    offset += value->size();
  }
  table.push_back(static_cast<char>(k_option_end));
  const std::string payload = table + data;
  std::string packet;
  packet.push_back(static_cast<char>(k_type_prelogin));
  packet.push_back(static_cast<char>(k_status_end_of_message));
  put_u16_be(packet, k_header_size + payload.size());
  packet.append(4, '\0'); // SPID 0, packet number 0, window 0
  return packet + payload;
}

tl::expected<std::string, CheckFailure>
receive_exact(int fd, std::size_t count, Clock::time_point deadline, std::string_view host) {
  // Loops because read_some may return fewer bytes than asked for; a read of 0 means the server
  // closed the connection.
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    const auto n = file_io::read_some(fd, std::span(out).subspan(have), deadline);
    if (!n) {
      return failed(Failure::io_failed, errno_text(n.error()));
    }
    if (*n == 0) {
      // FreeTDS's own words for the same event, so the text does not depend on who saw it.
      return failed(Failure::io_failed, fmt::format("Unexpected EOF from the server ({})", host));
    }
    have += *n;
  }
  return out;
}

uint16_t u16_be(std::string_view bytes, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                               static_cast<uint8_t>(bytes[at + 1]));
}

// The whole answer message: the payloads of its packets up to the one that ends it.
tl::expected<std::string, CheckFailure> receive_answer(int fd, Clock::time_point deadline,
                                                       std::string_view host) {
  std::string payload;
  for (;;) {
    auto header = receive_exact(fd, k_header_size, deadline, host);
    if (!header) {
      return tl::unexpected(header.error());
    }
    const auto type = static_cast<uint8_t>((*header)[0]);
    const auto status = static_cast<uint8_t>((*header)[1]);
    // Lengths below the header size are rejected before the subtraction that follows, so it cannot
    // wrap; the cap applies to the payload gathered across all packets so far.
    const std::size_t length = u16_be(*header, 2);
    if (type != k_type_reply || length < k_header_size ||
        payload.size() + length - k_header_size > k_max_answer) {
      return failed(Failure::protocol_error,
                    fmt::format("unexpected answer to PRELOGIN (packet type {:#04x}, length {})",
                                type, length));
    }
    auto body = receive_exact(fd, length - k_header_size, deadline, host);
    if (!body) {
      return tl::unexpected(body.error());
    }
    payload += *body;
    // Without the end-of-message bit, the next packet must also be a reply; its payload is
    // appended.
    if ((status & k_status_end_of_message) != 0) {
      return payload;
    }
  }
}

tl::expected<uint8_t, CheckFailure> encryption_answer(std::string_view payload) {
  const auto broken = [](const char* why) {
    return failed(Failure::protocol_error, fmt::format("invalid PRELOGIN answer: {}", why));
  };
  std::optional<uint8_t> encryption;
  // Walks the option table 5 bytes at a time until the end token; running past the payload without
  // meeting it is an error.
  for (std::size_t at = 0;; at += 5) {
    if (at >= payload.size()) {
      return broken("no end of the option list");
    }
    const auto token = static_cast<uint8_t>(payload[at]);
    if (token == k_option_end) {
      break;
    }
    if (payload.size() - at < 5) {
      return broken("option cut short");
    }
    const std::size_t offset = u16_be(payload, at + 1), length = u16_be(payload, at + 3);
    // Written as `length > size - offset` so that the sum offset + length cannot overflow.
    if (offset > payload.size() || length > payload.size() - offset) {
      return broken("option outside the packet");
    }
    // The first encryption option with at least one byte wins; later duplicates are ignored, and a
    // zero-length one counts as absent.
    if (token == k_option_encryption && length >= 1 && !encryption) {
      encryption = static_cast<uint8_t>(payload[offset]);
    }
  }
  if (!encryption) {
    return broken("no encryption option");
  }
  return *encryption;
}

} // namespace

tl::expected<void, CheckFailure> check(std::string_view host, uint16_t port,
                                       std::string_view instance,
                                       std::chrono::milliseconds connect_limit,
                                       std::chrono::milliseconds answer_limit) {
  // Cut at the first NUL, because the packet ends the instance name with one.
  const std::string_view sent_instance = instance.substr(0, instance.find('\0'));
  // The packet length is a 16-bit field; SQL Server instance names have at most 16 characters.
  if (sent_instance.size() > 1024) {
    return failed(Failure::protocol_error, "instance name too long for the PRELOGIN");
  }
  const auto connect_deadline = Clock::now() + connect_limit;
  auto addresses = resolve(std::string(host), std::to_string(port), connect_deadline);
  if (!addresses) {
    return tl::unexpected(addresses.error());
  }
  auto socket = connect_any(addresses->get(), connect_deadline);
  if (!socket) {
    return tl::unexpected(socket.error());
  }
  // Starts only after the connection exists, so a slow connect does not shorten the time left for
  // the answer.
  const auto answer_deadline = Clock::now() + answer_limit;
  if (auto sent = file_io::send_fd(socket->get(), prelogin_packet(sent_instance), answer_deadline);
      !sent) {
    // send_fd's failure text is passed on unchanged.
    return failed(Failure::io_failed, sent.error());
  }
  auto answer = receive_answer(socket->get(), answer_deadline, host);
  if (!answer) {
    return tl::unexpected(answer.error());
  }
  auto encryption = encryption_answer(*answer);
  if (!encryption) {
    return tl::unexpected(encryption.error());
  }
  switch (*encryption) {
  case k_encrypt_on:
  case k_encrypt_req:
    return {};
  case k_encrypt_off:
    return failed(Failure::refused,
                  "the server refused encryption (PRELOGIN answer: encryption off, which would "
                  "encrypt the login packet only)");
  case k_encrypt_not_sup:
    return failed(Failure::refused,
                  "the server refused encryption (PRELOGIN answer: encryption not supported)");
  default:
    return failed(
        Failure::protocol_error,
        fmt::format("invalid PRELOGIN answer: unknown encryption value {:#04x}", *encryption));
  }
}

} // namespace encryption_check
