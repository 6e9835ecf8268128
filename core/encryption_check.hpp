#pragma once
// Whether a SQL Server agrees to encrypt a whole session, asked before FreeTDS logs in.
//
// FreeTDS 1.3.17 under "encryption = require" gives up on a server that answers the PRELOGIN with
// "encryption not supported", but takes "encryption off" as the answer to a login-only
// encryption: the login packet goes through TLS, every statement and result after it in clear,
// and db-lib cannot tell its caller. So before FreeTDS dials, one PRELOGIN of our own on a TCP
// connection of its own reads the server's answer: one packet each way, then the connection is
// closed, and nothing of FreeTDS's (no login packet, no statement) reaches a server that refused.
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace encryption_check {

// How the check failed; the caller words each kind in its own failure texts.
enum class Failure {
  connect_timed_out, // resolving and connecting outlasted the connect limit
  connect_failed,    // no TCP connection; `description` is the system's
  io_failed,         // the exchange broke off, or no answer came within the answer limit
  protocol_error,    // the answer is not a PRELOGIN answer
  refused,           // the server does not agree to encrypt the whole session
};

struct CheckFailure {
  Failure kind;
  std::string description; // English, in the words of the system or of the TDS protocol
};

// Resolves `host` (as given; a literal address is read as such), tries its addresses one after
// the other until one accepts the connection to `port`, all within `connect_limit`; then sends a
// PRELOGIN that asks for encryption and names `instance` (FreeTDS's own "MSSQLServer" when it is
// empty), reads the answer within `answer_limit` and closes the connection. Succeeds when the
// server answered "encryption on" or "encryption required". A resolution that outlasts the limit
// goes on in the background and its result is dropped.
tl::expected<void, CheckFailure> check(std::string_view host, uint16_t port,
                                       std::string_view instance,
                                       std::chrono::milliseconds connect_limit,
                                       std::chrono::milliseconds answer_limit);

} // namespace encryption_check
