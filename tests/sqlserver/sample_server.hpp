#pragma once
// The sample SQL Server: a TDS 7.4 server on 127.0.0.1 for tests, benchmarks and the demo.
// It speaks to the real FreeTDS client (PRELOGIN with TLS, LOGIN7, SQL batches, RPC of
// sp_executesql) and answers from scripted rules or from a Backend (backend.hpp).
#include "common/result.hpp"
#include "tests/sqlserver/backend.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sample_sql {

// A SQL login. The name is compared without regard to ASCII case, the password exactly.
// An empty default_database means "master".
struct User {
  std::string name, password, default_database;
};

// What the server answers to the client's PRELOGIN encryption option.
enum class Encryption {
  on,     // ON: TLS for the whole session (login-only TLS when the client itself asks for OFF)
  refuse, // NOT_SUP: no TLS at all; a client that requires encryption gives up
  off,    // OFF: TLS for the LOGIN7 packet only, everything after it in clear
};

enum class Fault {
  none,
  silent,               // accepts the TCP connection and never answers
  slow_login,           // waits ServerOptions::login_delay before answering LOGIN7
  close_after_prelogin, // reads the PRELOGIN and closes the connection without an answer
  syn_drop,             // the listen queue is kept full: connects time out (no SYN-ACK)
};

// ---- Scripted replies ------------------------------------------------------------------------
// A rule's steps run in order. Inside a batch the server ends each result with DONE, inside an
// RPC with DONEINPROC followed at the very end by RETURNSTATUS 0 and a final DONEPROC. The last
// completion token of the reply is sent without the DONE_MORE flag.

// A result set: COLMETADATA, the rows, then DONE/DONEINPROC with the count flag and the row count.
struct ResultStep {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
  // Waited before every row (the first one too, after the column metadata). What was encoded
  // so far is sent first, so the client sees it before the pause.
  std::chrono::milliseconds row_delay{0};
  // An ERROR token after `error_after_rows` rows (0: right after the metadata); the result then
  // ends with a completion token carrying the error flag, and the reply ends there.
  std::optional<ServerError> error;
  std::size_t error_after_rows = 0;
  // Closes the connection (without a TLS close_notify) after this many rows were sent.
  std::optional<std::size_t> drop_after_rows;
};

// A result of `rows` rows over `columns` columns (4 to 10; int, nvarchar, bigint, float,
// datetime2, decimal(18,2), bit, varbinary, uniqueidentifier, date in that order), every column
// nullable and NULL in some rows. Rows are made while they are sent, never held in memory.
// Row i (from 0) has int column value i and nvarchar "Zeile i"; the other values are derived
// from i and each column j >= 2 is NULL in rows where (i + j) % 7 == 0.
struct GeneratedStep {
  uint64_t rows = 0;
  unsigned columns = 4;
  std::chrono::milliseconds row_delay{0};
};

// ERROR token, then a completion token with the error flag; the reply ends there.
struct ErrorStep {
  ServerError error;
};

// A completion token with the count flag and `rows`: what an INSERT/UPDATE/DELETE sends.
struct RowCountStep {
  uint64_t rows = 0;
};

enum class DoneKind { done, done_in_proc, done_proc };
inline constexpr uint16_t k_done_more = 0x01, k_done_error = 0x02, k_done_in_xact = 0x04,
                          k_done_count = 0x10, k_done_attn = 0x20;
// One completion token sent exactly as given (the server changes no flag). When the last step
// of a rule is a DoneStep the server adds no closing tokens of its own (no RETURNSTATUS either).
struct DoneStep {
  DoneKind kind = DoneKind::done;
  uint16_t status = 0;
  uint64_t count = 0;
  uint16_t current_command = 0xC1;
};

// A pause before the next step; what was encoded so far is sent first.
struct DelayStep {
  std::chrono::milliseconds duration{0};
};

// Sends what was encoded so far and then nothing more, until the client cancels (attention:
// answered with DONE_ATTN unless ServerOptions::answers_attention is off), closes the connection,
// or the server stops.
struct HangStep {};

// Sends what was encoded so far (without ending the message) and closes the connection.
struct DropStep {};

using Step = std::variant<ResultStep, GeneratedStep, ErrorStep, RowCountStep, DoneStep, DelayStep,
                          HangStep, DropStep>;

enum class Match {
  exact, // the statement text equals the pattern byte for byte
  regex, // ECMAScript regex found anywhere in the text (std::regex_search); anchor with ^ and $
};

// Matched against a batch's text and against the @stmt of sp_executesql. The first rule that
// matches wins, in the order given to ServerOptions::rules and then add_rule.
struct Rule {
  Match match = Match::exact;
  std::string pattern;
  std::vector<Step> steps;
};

// ---- The server --------------------------------------------------------------------------------

struct ServerOptions {
  uint16_t port = 0; // 0: a free port chosen by the system
  std::vector<User> users;
  // Databases a login may name, compared without regard to ASCII case. "master" always exists,
  // and so does every database the backend has.
  std::vector<std::string> databases;
  Encryption encryption = Encryption::on;
  Fault fault = Fault::none;
  std::chrono::milliseconds login_delay{0}; // for Fault::slow_login
  // Off: a cancel request (attention) is counted and otherwise ignored; the statement goes on,
  // or hangs on, as if none had come, and no DONE_ATTN is ever sent.
  bool answers_attention = true;
  std::string server_name = "SAMPLESQL"; // in LOGINACK, messages and the certificate
  // Answers what no rule matches. Without one: error 102 "Incorrect syntax near '<first word>'."
  // An RPC of anything but sp_executesql (by name or number 10) gets 2812 either way. A
  // ResultSet with error_after_metadata followed by a ServerError sends that ERROR after the
  // rows, in place of the result set's DONE.
  // Called from one thread per connection: has_database and open_session under a server-wide
  // lock, each BackendSession only from its own connection's thread.
  std::shared_ptr<Backend> backend;
  std::vector<Rule> rules;
};

// What one accepted TCP connection did, as far as it got.
struct SessionRecord {
  std::string instance; // PRELOGIN INSTOPT, without its terminating zero byte
  // True from an encryption ON answer to the PRELOGIN until the client sends anything more; it
  // stays true when the client then closes the connection: the connection only checked the
  // server's answer before the client's session proper.
  bool prelogin_check = false;
  bool tls_whole_session = false;                  // everything after the PRELOGIN went through TLS
  bool login_encrypted = false;                    // the LOGIN7 packet arrived through TLS
  bool logged_in = false;                          // LOGINACK was sent
  std::string user, database, app_name, host_name; // database: as requested ("" when none)
  // SQL batch texts, UTF-8, in order; FreeTDS's own "set textsize …" after the login included
  // (answered by the server itself with a bare DONE when no rule matches it).
  std::vector<std::string> batches;
  std::vector<std::string> rpc_statements; // @stmt of each sp_executesql, UTF-8
  uint32_t tds_version = 0;                // LOGIN7 TDSVersion, e.g. 0x74000004 for 7.4
  uint32_t packet_size = 0;                // as negotiated
  unsigned attentions = 0;                 // cancel requests received
  bool ended = false;                      // the connection is closed
  std::string end_reason; // why the server ended it; "" while open or when the client closed it
};

class SampleServer {
public:
  // Listens on 127.0.0.1 and serves from background threads until destroyed. Fails when the
  // port cannot be bound, a rule's regex does not compile, or no certificate can be made.
  [[nodiscard]] static Result<std::unique_ptr<SampleServer>> start(ServerOptions options);

  // Closes the listening socket and every connection and joins all threads.
  ~SampleServer();
  SampleServer(const SampleServer&) = delete;
  SampleServer& operator=(const SampleServer&) = delete;

  uint16_t port() const;
  // A snapshot of every accepted connection, in the order they were accepted.
  std::vector<SessionRecord> connections() const;
  // The same without the connections that only checked the encryption answer (prelogin_check).
  std::vector<SessionRecord> sessions() const;
  // Adds a rule behind the existing ones; applies to statements arriving from now on.
  [[nodiscard]] Result<void> add_rule(Rule rule);

  struct Impl;

private:
  explicit SampleServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

} // namespace sample_sql
