#pragma once
// One TDS connection of the sample SQL Server: packet framing over TCP, plain or inside TLS.
// The TLS handshake travels inside PRELOGIN packets, as SQL Server does it; afterwards TLS
// records go straight over TCP (whole session) or TLS ends after the LOGIN7 (login only).
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace sample_sql {

// A TLS 1.2 server context with a self-signed EC P-256 certificate made on the spot.
class TlsContext {
public:
  [[nodiscard]] static Result<std::shared_ptr<TlsContext>> make(const std::string& common_name);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* native() const { return m_ctx; }

private:
  explicit TlsContext(SSL_CTX* ctx) : m_ctx(ctx) {}
  SSL_CTX* m_ctx;
};

struct Packet {
  uint8_t type = 0;
  uint8_t status = 0;
  std::string payload;
};
// A whole message: the payloads of its packets up to the one with the end-of-message flag.
struct Message {
  uint8_t type = 0;
  std::string payload;
};

enum class WaitResult { readable, timed_out, stopped };

class TdsChannel {
public:
  // Takes ownership of `fd`. `stop_fd` becomes readable when the server shuts down.
  TdsChannel(int fd, int stop_fd);
  ~TdsChannel();
  TdsChannel(const TdsChannel&) = delete;
  TdsChannel& operator=(const TdsChannel&) = delete;

  // Fails on end of stream, a broken packet header, a message above 64 MiB or server stop.
  [[nodiscard]] Result<Message> read_message();
  // Splits `payload` into packets of at most `packet_size` bytes; the last one gets the
  // end-of-message flag when `end_of_message` is set.
  [[nodiscard]] Result<void> send(uint8_t type, std::string_view payload, bool end_of_message);

  // Waits for incoming bytes; no timeout waits until they come or the server stops.
  WaitResult wait_readable(std::optional<std::chrono::milliseconds> timeout);
  bool readable_now() {
    return wait_readable(std::chrono::milliseconds(0)) == WaitResult::readable;
  }

  // Runs the server side of the TLS handshake inside PRELOGIN packets; TLS is active afterwards.
  [[nodiscard]] Result<void> accept_tls(SSL_CTX* ctx);
  // Leaves TLS without a close_notify (login-only encryption ends this way).
  void end_tls();
  bool tls_active() const { return m_tls_active; }

  void set_packet_size(uint32_t size) { m_packet_size = size; }
  uint32_t packet_size() const { return m_packet_size; }
  int fd() const { return m_fd; }

private:
  Result<Packet> read_packet();
  Result<void> read_exact(char* out, std::size_t n);
  Result<void> fill(); // reads more bytes from the socket (through TLS when active)
  Result<std::size_t> recv_raw(char* out, std::size_t n);
  Result<void> send_raw(std::string_view bytes);
  Result<void> flush_tls_output();

  int m_fd;
  int m_stop_fd;
  SSL* m_ssl = nullptr;
  bool m_tls_active = false;
  std::string m_in; // decrypted (or plain) bytes read but not yet used
  std::size_t m_in_pos = 0;
  uint32_t m_packet_size = 4096;
  uint8_t m_packet_id = 1;
};

} // namespace sample_sql
