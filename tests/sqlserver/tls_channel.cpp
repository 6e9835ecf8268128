/*
 * Carries one TDS connection over a socket: read_message gathers packets from read_packet, which
 * takes bytes through read_exact from the m_in buffer, and fill refills that buffer from the
 * socket, decrypting through OpenSSL while TLS is active. send frames a payload into packets and
 * writes them plainly or through SSL_write. OpenSSL works only on memory BIOs, so every byte
 * between socket and session is moved by hand with recv_raw, BIO_write, BIO_read and send_raw.
 * During accept_tls the packets still travel plainly, with handshake records inside PRELOGIN
 * payloads. Every blocking wait also watches the stop descriptor, so a server shutdown ends reads
 * with a failure.
 */
#include "tests/sqlserver/tls_channel.hpp"

#include "tests/sqlserver/tds_wire.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sample_sql {

namespace {

// Cap on a reassembled message; read_message checks it before each append, so a payload never
// grows past 64 MiB.
constexpr std::size_t k_max_message = 64u << 20;

// Appends the text of the first queued OpenSSL error to `what`, then empties the error queue so
// that a later call does not report a stale error.
std::string openssl_error(const char* what) {
  std::string out = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// Deleters that let unique_ptr free the key and the certificate on every early return from
// TlsContext::make.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

} // namespace

// Builds a self-signed certificate whose subject and issuer are both the given common name, valid
// from an hour back for 365 days. SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their
// own references, so the unique_ptrs may free theirs when make returns.
Result<std::shared_ptr<TlsContext>> TlsContext::make(const std::string& common_name) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) {
    return fail(openssl_error("Schlüssel für das Zertifikat"));
  }
  std::unique_ptr<X509, X509Free> cert(X509_new());
  uint64_t serial = 0;
  if (!cert || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return fail(openssl_error("Zertifikat"));
  }
  X509_set_version(cert.get(), 2);
  // Halving the random serial keeps it below 2^63.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  // Starting an hour early leaves room for a client whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail(openssl_error("Zertifikat signieren"));
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    return fail(openssl_error("TLS-Kontext"));
  }
  // Wrapping the context at once lets the destructor free it on the failure returns that follow.
  std::shared_ptr<TlsContext> out(new TlsContext(ctx));
  // GnuTLS inside FreeTDS 1.3 does not finish a TLS 1.3 handshake carried in PRELOGIN packets.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // SSL_OP_NO_TICKET stops the server from issuing session tickets.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return fail(openssl_error("Zertifikat laden"));
  }
  return out;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(m_ctx);
}

TdsChannel::TdsChannel(int fd, int stop_fd) : m_fd(fd), m_stop_fd(stop_fd) {}

TdsChannel::~TdsChannel() {
  end_tls();
  ::close(m_fd);
}

// Bytes already in m_in or held inside OpenSSL count as readable without polling, since poll sees
// only the socket. The time left is recomputed on every pass, so EINTR does not stretch the wait,
// and it is clamped to 0 through 2^30 ms to fit poll's int.
WaitResult TdsChannel::wait_readable(std::optional<std::chrono::milliseconds> timeout) {
  if (m_in_pos < m_in.size()) {
    return WaitResult::readable;
  }
  if (m_tls_active && (SSL_pending(m_ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(m_ssl)) > 0)) {
    return WaitResult::readable;
  }
  pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
    }
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // The stop descriptor wins over pending data, and a failed poll counts as a stop as well.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) {
      return WaitResult::stopped;
    }
    if (fds[0].revents != 0) {
      return WaitResult::readable; // data, end of stream or an error: the read tells which
    }
    if (n == 0) {
      return WaitResult::timed_out;
    }
  }
}

// Blocks until the socket has data or the server stops; polling before recv keeps a shutdown from
// waiting behind a blocking read. Returns at least one byte, and end of stream is a failure.
Result<std::size_t> TdsChannel::recv_raw(char* out, std::size_t n) {
  for (;;) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
      return fail("Server wird beendet");
    }
    const ssize_t got = ::recv(m_fd, out, n, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got < 0) {
      return fail(std::string("Lesen fehlgeschlagen: ") + std::strerror(errno));
    }
    if (got == 0) {
      return fail("Gegenstelle hat die Verbindung geschlossen");
    }
    return static_cast<std::size_t>(got);
  }
}

Result<void> TdsChannel::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; partial sends
    // carry on from where they stopped.
    const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return fail(std::string("Senden fehlgeschlagen: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// Moves whatever OpenSSL queued in the write memory BIO onto the socket, in chunks of up to 16
// KiB.
Result<void> TdsChannel::flush_tls_output() {
  BIO* wbio = SSL_get_wbio(m_ssl);
  char buf[16384];
  while (BIO_ctrl_pending(wbio) > 0) {
    const int n = BIO_read(wbio, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    if (auto sent = send_raw(std::string_view(buf, static_cast<std::size_t>(n))); !sent) {
      return sent;
    }
  }
  return {};
}

Result<void> TdsChannel::fill() {
  // Once every buffered byte is used, the buffer is reset, so it does not grow over the life of
  // the connection.
  if (m_in_pos > 0 && m_in_pos == m_in.size()) {
    m_in.clear();
    m_in_pos = 0;
  }
  char buf[16384];
  if (!m_tls_active) {
    auto got = recv_raw(buf, sizeof buf);
    if (!got) {
      return fail(got.error());
    }
    m_in.append(buf, *got);
    return {};
  }
  // OpenSSL may queue output during SSL_read, so it is flushed after each call, before the result
  // is looked at. On SSL_ERROR_WANT_READ, raw socket bytes are fed into the read BIO and SSL_read
  // is tried again; once TLS is active these are bare TLS records, not PRELOGIN packets.
  for (;;) {
    const int n = SSL_read(m_ssl, buf, sizeof buf);
    const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, n);
    if (auto flushed = flush_tls_output(); !flushed) {
      return flushed;
    }
    if (n > 0) {
      m_in.append(buf, static_cast<std::size_t>(n));
      return {};
    }
    if (err == SSL_ERROR_WANT_READ) {
      auto got = recv_raw(buf, sizeof buf);
      if (!got) {
        return fail(got.error());
      }
      BIO_write(SSL_get_rbio(m_ssl), buf, static_cast<int>(*got));
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      return fail("Gegenstelle hat TLS beendet");
    }
    return fail(openssl_error("TLS-Lesefehler"));
  }
}

// Copies exactly n bytes, refilling whenever the buffer is used up; fill adds at least one byte or
// fails, so the loop always advances.
Result<void> TdsChannel::read_exact(char* out, std::size_t n) {
  while (n > 0) {
    if (m_in_pos == m_in.size()) {
      if (auto filled = fill(); !filled) {
        return filled;
      }
    }
    const std::size_t take = std::min(n, m_in.size() - m_in_pos);
    std::memcpy(out, m_in.data() + m_in_pos, take);
    m_in_pos += take;
    out += take;
    n -= take;
  }
  return {};
}

Result<Packet> TdsChannel::read_packet() {
  unsigned char header[tds::k_header_size];
  if (auto got = read_exact(reinterpret_cast<char*>(header), sizeof header); !got) {
    return fail(got.error());
  }
  // The length in bytes 2 and 3 is big-endian and includes the 8-byte header: 0x00 0x2C gives 44,
  // a payload of 36 bytes.
  const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
  if (length < tds::k_header_size) {
    return fail("Paketkopf mit ungültiger Länge");
  }
  Packet p;
  p.type = header[0];
  p.status = header[1];
  p.payload.resize(length - tds::k_header_size);
  if (auto got = read_exact(p.payload.data(), p.payload.size()); !got) {
    return fail(got.error());
  }
  return p;
}

Result<Message> TdsChannel::read_message() {
  Message m;
  for (bool first = true;; first = false) {
    auto p = read_packet();
    if (!p) {
      return fail(p.error());
    }
    if (first) {
      m.type = p->type;
    } else if (p->type != m.type && p->type != tds::k_attention) {
      return fail("Pakettyp wechselt innerhalb einer Nachricht");
    }
    if (p->type == tds::k_attention) {
      // A cancel may cut a request short; it stands for itself.
      return Message{tds::k_attention, {}};
    }
    if (m.payload.size() + p->payload.size() > k_max_message) {
      return fail("Nachricht größer als 64 MiB");
    }
    m.payload += p->payload;
    if ((p->status & tds::k_status_eom) != 0) {
      return m;
    }
  }
}

Result<void> TdsChannel::send(uint8_t type, std::string_view payload, bool end_of_message) {
  // With the default packet size of 4096, each packet carries 4088 payload bytes: a payload of
  // 10000 bytes goes out as 4088, 4088 and 1824, and only the last can carry end-of-message. The
  // do-while sends an empty payload as one packet holding only a header. The packet id counts up
  // per packet and wraps after 255. Under TLS, all the packets go through a single SSL_write.
  const std::size_t chunk = m_packet_size - tds::k_header_size;
  std::string wire;
  wire.reserve(payload.size() + (payload.size() / chunk + 1) * tds::k_header_size);
  do {
    const std::size_t n = std::min(chunk, payload.size());
    const bool last = n == payload.size();
    const std::size_t length = n + tds::k_header_size;
    // Bytes 4 and 5 hold the server process id in big-endian order, and byte 7, the window, is
    // always 0.
    const char header[tds::k_header_size] = {
        static_cast<char>(type),
        static_cast<char>(last && end_of_message ? tds::k_status_eom : 0),
        static_cast<char>(length >> 8),
        static_cast<char>(length & 0xFF),
        0,
        0x33, // server process id 51
        static_cast<char>(m_packet_id++),
        0};
    wire.append(header, sizeof header);
    wire.append(payload.substr(0, n));
    payload.remove_prefix(n);
  } while (!payload.empty());
  if (!m_tls_active) {
    return send_raw(wire);
  }
  if (SSL_write(m_ssl, wire.data(), static_cast<int>(wire.size())) <= 0) {
    return fail(openssl_error("TLS-Schreibfehler"));
  }
  return flush_tls_output();
}

// Starts from a fresh session every time. SSL_set_bio hands both memory BIOs to the SSL object,
// which frees them in end_tls. Each handshake round sends whatever OpenSSL produced as one
// PRELOGIN message; while OpenSSL wants more, it reads one PRELOGIN packet and feeds the payload
// to the read BIO. m_tls_active stays false until the handshake completes, so send and read_packet
// use the plain socket meanwhile.
Result<void> TdsChannel::accept_tls(SSL_CTX* ctx) {
  end_tls();
  m_ssl = SSL_new(ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (m_ssl == nullptr || rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return fail(openssl_error("TLS-Sitzung"));
  }
  SSL_set_bio(m_ssl, rbio, wbio);
  SSL_set_accept_state(m_ssl);
  for (;;) {
    const int r = SSL_do_handshake(m_ssl);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, r);
    std::string out;
    char buf[16384];
    while (BIO_ctrl_pending(wbio) > 0) {
      const int n = BIO_read(wbio, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      if (auto sent = send(tds::k_prelogin, out, true); !sent) {
        return sent;
      }
    }
    if (r == 1) {
      m_tls_active = true;
      return {};
    }
    // Any state other than WANT_READ is a failed handshake.
    if (err != SSL_ERROR_WANT_READ) {
      return fail(openssl_error("TLS-Handshake"));
    }
    auto p = read_packet();
    if (!p) {
      return fail("TLS-Handshake: " + p.error());
    }
    if (p->type != tds::k_prelogin) {
      return fail("TLS-Handshake: unerwarteter Pakettyp " + std::to_string(p->type));
    }
    BIO_write(rbio, p->payload.data(), static_cast<int>(p->payload.size()));
  }
}

// SSL_free also frees the BIOs that accept_tls attached. Bytes already decrypted into m_in stay
// there and are read as plain data afterwards.
void TdsChannel::end_tls() {
  if (m_ssl != nullptr) {
    SSL_free(m_ssl);
    m_ssl = nullptr;
  }
  m_tls_active = false;
}

} // namespace sample_sql
