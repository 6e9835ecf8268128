// SQL Server sessions on FreeTDS db-lib 1.3.17. Every DBPROCESS of the program lives here, so
// the statements (mssql_statement.hpp) and run_query (mssql_query.hpp), which drive a session's
// DBPROCESS and read what its callbacks learnt, are here as well.
//
// db-lib reports failures through two process-wide callbacks. Each session owns a CallState that
// the callbacks find through dbsetuserdata(); while dbopen() has not returned yet there is no
// DBPROCESS to hang it on, so a thread-local pointer names the login running on this thread.
#include "core/mssql_session.hpp"

#include "common/errno_text.hpp"
#include "common/text.hpp"
#include "core/cancel_watch.hpp"
#include "core/encryption_check.hpp"
#include "core/freetds_conf.hpp"
#include "core/mssql_cells.hpp"
#include "core/mssql_query.hpp"
#include "core/mssql_statement.hpp"
#include "core/sybdb_loader.hpp"

#include <fmt/format.h>
#include <sybdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the TCP connect and, separately, the login; db-lib's handler gets SYBETIME when the
// login stalls and answers INT_CANCEL.
constexpr int k_login_timeout_secs = 10;
// The per-read inactivity period after which db-lib asks the error handler whether to go on:
// the handler compares with the call's deadline, so a deadline is kept to within this period
// even while the server sends nothing.
constexpr const char* k_read_poll_secs = "1";
// How long a statement past its deadline waits for the server to acknowledge the cancel request
// before the connection is given up.
constexpr auto k_cancel_grace = std::chrono::seconds(2);

// Closes the transaction that brackets every reading statement.
constexpr const char* k_rollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";

// Type codes that sybdb.h does not name.
constexpr int k_type_uniqueidentifier = 36;
constexpr int k_type_variant = 98;
constexpr int k_type_xbinary = 173, k_type_xvarbinary = 165;
constexpr int k_type_xchar = 175, k_type_xvarchar = 167, k_type_xnchar = 239,
              k_type_xnvarchar = 231;

enum class Phase { login, reading };

struct ClientError {
  int dberr = 0;
  int oserr = 0;
  std::string dbtext;
  std::string ostext;
};

struct ServerMessage {
  int number = 0, state = 0, severity = 0, line = 0;
  std::string text, server, procedure;
};

// What the callbacks learnt for one session: during the login everything (the failure text is
// chosen from all of it), while reading the first failure in the client's description forms.
struct CallState {
  Phase phase = Phase::login;
  Deadline deadline;
  bool timed_out = false;
  // When the cancel request for a statement past its deadline went out.
  std::optional<Clock::time_point> cancel_sent;
  CancelWatch cancel_watch;
  std::vector<ClientError> client_errors;
  std::optional<ServerMessage> server_error;
  std::optional<std::string> failure;

  void begin(Deadline d) {
    deadline = d;
    timed_out = false;
    cancel_watch.disarm();
    cancel_sent.reset();
    client_errors.clear();
    server_error.reset();
    failure.reset();
  }
};

thread_local CallState* t_login_state = nullptr;

CallState* state_of(DBPROCESS* dbproc) {
  if (dbproc != nullptr) {
    if (BYTE* data = sybdb().dbgetuserdata(dbproc); data != nullptr) {
      return reinterpret_cast<CallState*>(data);
    }
  }
  return t_login_state;
}

std::string token_error_text(const ServerMessage& m) {
  return fmt::format("Token error: '{}' on server {} executing {} on line {} (code: {}, state: {}, "
                     "class: {})",
                     m.text, m.server, m.procedure, m.line, m.number, m.state, m.severity);
}

std::string io_error_text(std::string_view what) {
  return fmt::format("An error occured during the attempt of performing I/O: {}", what);
}

// The operating system's words when db-lib has them, else db-lib's own.
std::string os_or_db_text(const ClientError& e) {
  if (e.oserr > 0) {
    return e.ostext.empty() ? errno_text(e.oserr) : e.ostext;
  }
  return e.dbtext;
}

bool is_io_error(int dberr) {
  switch (dberr) {
  case SYBEREAD:
  case SYBEWRIT:
  case SYBESOCK:
  case SYBECONN:
  case SYBESEOF:
  case SYBEDDNE:
  case SYBECLOS:
    return true;
  default:
    return false;
  }
}

std::string describe(const ClientError& e) {
  if (e.dberr == SYBETIME) {
    return io_error_text(errno_text(ETIMEDOUT));
  }
  if (e.oserr > 0 || is_io_error(e.dberr)) {
    return io_error_text(os_or_db_text(e));
  }
  // 2400-2404: FreeTDS's character set conversion errors.
  if (e.dberr >= 2400 && e.dberr <= 2404) {
    return "Encoding error: " + e.dbtext;
  }
  return "Protocol error: " + e.dbtext;
}

const char* or_empty(const char* s) {
  return s != nullptr ? s : "";
}

// A statement past its deadline is cancelled, not only left behind: a statement that sends
// nothing (a long scan, a lock wait) would otherwise run on, holding its locks, until the server
// notices the closed connection. The cancel request (an attention) goes out, the server's
// acknowledgement is awaited for at most k_cancel_grace, and then the session is closed.
void start_cancel(CallState& state, DBPROCESS* dbproc) {
  state.timed_out = true;
  state.cancel_sent = Clock::now();
  state.cancel_watch.arm(sybdb().dbiordesc(dbproc), k_cancel_grace);
}

// db-lib asks after every read period of silence while a statement runs.
int on_read_timeout(CallState& state, DBPROCESS* dbproc) {
  const auto now = Clock::now();
  if (!state.deadline || now < *state.deadline) {
    return INT_CONTINUE;
  }
  state.timed_out = true;
  if (!state.cancel_sent) {
    // db-lib sends the cancel request, reads on to its acknowledgement and fails the call.
    start_cancel(state, dbproc);
    return INT_TIMEOUT;
  }
  // INT_CANCEL marks the session dead at once; the caller then closes it.
  return now < *state.cancel_sent + k_cancel_grace ? INT_CONTINUE : INT_CANCEL;
}

int on_client_error(DBPROCESS* dbproc, int /*severity*/, int dberr, int oserr, char* dberrstr,
                    char* oserrstr) {
  CallState* state = state_of(dbproc);
  if (state == nullptr) {
    return INT_CANCEL;
  }
  try {
    if (dberr == SYBETIME && state->phase == Phase::reading) {
      return on_read_timeout(*state, dbproc);
    }
    ClientError e{dberr, oserr, or_empty(dberrstr), or_empty(oserrstr)};
    // SYBESMSG only points at the server's message, which the message handler has already got.
    if (state->phase == Phase::reading && dberr != SYBESMSG && !state->failure) {
      state->failure = describe(e);
    }
    state->client_errors.push_back(std::move(e));
  } catch (...) {
    // Out of memory inside a C callback: the call still fails, only without its words.
  }
  return INT_CANCEL;
}

int on_server_message(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity, char* msgtext,
                      char* srvname, char* procname, int line) {
  // Severity 10 and below are informational ("Changed database context to …", PRINT).
  if (severity <= 10) {
    return 0;
  }
  CallState* state = state_of(dbproc);
  if (state == nullptr) {
    return 0;
  }
  try {
    if (!state->server_error) {
      state->server_error = ServerMessage{msgno,
                                          msgstate,
                                          severity,
                                          line,
                                          or_empty(msgtext),
                                          or_empty(srvname),
                                          or_empty(procname)};
    }
    if (!state->failure) {
      state->failure = token_error_text(*state->server_error);
    }
  } catch (...) {
  }
  return 0;
}

// dbinit(), our freetds.conf and the handlers, once per process. The file is named to FreeTDS
// through dbsetifile(), which it reads before FREETDSCONF and the user's and system's files: no
// environment variable is set, since other threads may be reading the environment by then.
const Result<void>& client_ready() {
  static std::once_flag once;
  static Result<void> ready;
  std::call_once(once, [] {
    if (const auto loaded = load_sybdb(); !loaded) {
      ready = fail(loaded.error());
      return;
    }
    const auto conf = freetds_conf::ensure();
    if (!conf) {
      ready = fail(conf.error());
      return;
    }
    if (sybdb().dbinit() == FAIL) {
      ready = fail("SQL-Server-Client nicht startbar (dbinit)");
      return;
    }
    // FreeTDS keeps its own copy of the name.
    std::string name = conf->string();
    sybdb().dbsetifile(name.data());
    sybdb().dberrhandle(on_client_error);
    sybdb().dbmsghandle(on_server_message);
    sybdb().dbsetlogintime(k_login_timeout_secs);
  });
  return ready;
}

std::string login_failed(std::string_view description) {
  return fmt::format("Anmeldung am SQL Server fehlgeschlagen: {}", description);
}

std::string connect_failed(const MssqlConfig& s, std::string_view description) {
  return fmt::format("Verbindung zu {}:{} fehlgeschlagen: {}", s.host, s.port, description);
}

std::string connect_timed_out(const MssqlConfig& s) {
  return fmt::format("Zeitueberschreitung beim Verbinden zu {}:{}. Laeuft der SQL Server und ist "
                     "der Port erreichbar?",
                     s.host, s.port);
}

std::string encryption_check_failure_text(const MssqlConfig& s,
                                          const encryption_check::CheckFailure& f) {
  using encryption_check::Failure;
  switch (f.kind) {
  case Failure::connect_timed_out:
    return connect_timed_out(s);
  case Failure::connect_failed:
    return connect_failed(s, f.description);
  case Failure::io_failed:
    return login_failed(io_error_text(f.description));
  case Failure::protocol_error:
    return login_failed("Protocol error: " + f.description);
  case Failure::refused:
    break;
  }
  return login_failed("Error forming TLS connection: " + f.description);
}

const ClientError* find_error(const CallState& state, int dberr) {
  for (const auto& e : state.client_errors) {
    if (e.dberr == dberr) {
      return &e;
    }
  }
  return nullptr;
}

// Sorts a failed dbopen() by what happened: before the TCP connection stood (the connect time
// limit, a refused or unresolvable address) or after it (everything the login ran into).
std::string login_failure_text(const MssqlConfig& s, const std::string& section,
                               const CallState& state) {
  // FreeTDS names the server it was asked for, which is our section: show the host instead.
  const auto text_of = [&](const ClientError& e) {
    std::string text = e.dbtext;
    const std::string named = "(" + section + ")";
    if (const auto at = text.find(named); at != std::string::npos) {
      text.replace(at, named.size(), "(" + s.host + ")");
    }
    return text;
  };
  if (state.server_error) {
    return login_failed(token_error_text(*state.server_error));
  }
  if (const ClientError* e = find_error(state, SYBECONN)) {
    if (e->oserr == ETIMEDOUT) {
      return connect_timed_out(s);
    }
    return connect_failed(s, os_or_db_text(*e));
  }
  if (const ClientError* e = find_error(state, SYBEUHST)) {
    return connect_failed(s, text_of(*e));
  }
  if (const ClientError* e = find_error(state, SYBEINTF)) {
    return connect_failed(s, text_of(*e));
  }
  for (const auto& e : state.client_errors) {
    if (e.dberr != SYBEFCON && e.dberr != SYBESMSG) {
      ClientError shown = e;
      shown.dbtext = text_of(e);
      return login_failed(describe(shown));
    }
  }
  // Only "connection failed" with nothing before it: FreeTDS gave up in the PRELOGIN or TLS
  // handshake, which it reports no further (a server that tells FreeTDS, unlike the encryption
  // check before it, that it will not encrypt ends here too).
  const ClientError* e = find_error(state, SYBEFCON);
  return login_failed("Error forming TLS connection: " +
                      (e != nullptr ? text_of(*e) : std::string("handshake failed")));
}

struct LoginFree {
  void operator()(LOGINREC* login) const { sybdb().dbloginfree(login); }
};

// Marks the login running on this thread for the callbacks until dbopen() has returned.
class LoginScope {
public:
  explicit LoginScope(CallState* state) { t_login_state = state; }
  ~LoginScope() { t_login_state = nullptr; }
  LoginScope(const LoginScope&) = delete;
  LoginScope& operator=(const LoginScope&) = delete;
};

// A limit whose end the clock cannot represent is no limit.
Deadline deadline_after(uint64_t timeout_secs) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (timeout_secs >= static_cast<uint64_t>(room.count())) {
    return std::nullopt;
  }
  return now + std::chrono::seconds(static_cast<int64_t>(timeout_secs));
}

ColumnType column_type(DBPROCESS* dbproc, int column) {
  const int code = sybdb().dbcoltype(dbproc, column);
  const DBINT size = sybdb().dbcollen(dbproc, column);
  switch (code) {
  case SYBBIT:
  case SYBBITN:
    return ColumnType::bit;
  case SYBINT1:
    return ColumnType::tinyint;
  case SYBINT2:
    return ColumnType::smallint;
  case SYBINT4:
    return ColumnType::int_;
  case SYBINT8:
    return ColumnType::bigint;
  case SYBINTN:
    return size == 1   ? ColumnType::tinyint
           : size == 2 ? ColumnType::smallint
           : size == 4 ? ColumnType::int_
                       : ColumnType::bigint;
  case SYBREAL:
    return ColumnType::real;
  case SYBFLT8:
    return ColumnType::float_;
  case SYBFLTN:
    return size == 4 ? ColumnType::real : ColumnType::float_;
  case SYBMONEY:
    return ColumnType::money;
  case SYBMONEY4:
    return ColumnType::smallmoney;
  case SYBMONEYN:
    return size == 4 ? ColumnType::smallmoney : ColumnType::money;
  case SYBDECIMAL:
    return ColumnType::decimal;
  case SYBNUMERIC:
    return ColumnType::numeric;
  case SYBDATETIME:
    return ColumnType::datetime;
  case SYBDATETIME4:
    return ColumnType::smalldatetime;
  case SYBDATETIMN:
    return size == 4 ? ColumnType::smalldatetime : ColumnType::datetime;
  case SYBMSDATETIME2:
    return ColumnType::datetime2;
  case SYBMSDATE:
    return ColumnType::date;
  case SYBMSTIME:
    return ColumnType::time;
  case SYBMSDATETIMEOFFSET:
    return ColumnType::datetimeoffset;
  case k_type_uniqueidentifier:
    return ColumnType::uniqueidentifier;
  case SYBBINARY:
  case SYBVARBINARY:
  case SYBIMAGE:
  case k_type_xbinary:
  case k_type_xvarbinary:
    return ColumnType::binary;
  // xml arrives as text (35) and cannot be told apart from it: it becomes the string it is.
  case SYBCHAR:
  case SYBVARCHAR:
  case SYBTEXT:
  case SYBNTEXT:
  case SYBNVARCHAR:
  case k_type_xchar:
  case k_type_xvarchar:
  case k_type_xnchar:
  case k_type_xnvarchar:
    return ColumnType::text;
  case k_type_variant:
    return ColumnType::variant;
  default:
    return ColumnType::other;
  }
}

} // namespace

struct SqlSession::Impl {
  DBPROCESS* dbproc = nullptr;
  std::unique_ptr<CallState> state;
  // Set once a deadline has passed: db-lib may still hold half an answer, so the session is
  // only fit to be closed.
  bool abandoned = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Closes the socket without a farewell to the server; the callbacks may still run inside
    // dbclose() and find `state` alive.
    if (dbproc != nullptr) {
      sybdb().dbclose(dbproc);
    }
  }
};

SqlSession::SqlSession(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SqlSession::SqlSession(SqlSession&&) noexcept = default;
SqlSession& SqlSession::operator=(SqlSession&&) noexcept = default;
SqlSession::~SqlSession() = default;

Result<SqlSession> connect(const MssqlConfig& settings) {
  if (const auto& ready = client_ready(); !ready) {
    return fail(connect_failed(settings, ready.error()));
  }
  // A section of our own, never the server name "host:port": FreeTDS would then also read
  // other freetds.conf files, and their settings would win over ours. A blank instance sends
  // none (FreeTDS's default goes to the server).
  const std::string_view instance =
      text::is_blank(settings.instance) ? std::string_view() : std::string_view(settings.instance);
  auto server = freetds_conf::section_for(settings.host, settings.port, instance);
  if (!server) {
    return fail(connect_failed(settings, server.error()));
  }
  // FreeTDS takes a server's "encryption off" for a login-only encryption and would send every
  // statement in clear: the server's answer is read first, and a refusal ends here, before
  // FreeTDS has sent anything. This check's TCP connection is the one the connect time limit
  // bounds; FreeTDS dials its own right after it, under the login bound.
  if (auto agreed = encryption_check::check(settings.host, settings.port, instance,
                                            std::chrono::seconds(k_login_timeout_secs),
                                            std::chrono::seconds(k_login_timeout_secs));
      !agreed) {
    return fail(encryption_check_failure_text(settings, agreed.error()));
  }

  auto impl = std::make_unique<SqlSession::Impl>();
  impl->state = std::make_unique<CallState>();
  CallState& state = *impl->state;
  {
    const LoginScope scope(&state);
    const SybdbFunctions& db = sybdb();
    std::unique_ptr<LOGINREC, LoginFree> login(db.dblogin());
    if (!login) {
      return fail(login_failed("Anmeldedaten nicht anlegbar (kein Speicher)"));
    }
    // No application name and no certificate authority: the server's certificate is taken as
    // presented. Encryption, TDS 7.4 and the text size come from our freetds.conf.
    const auto set_name = [&login, &db](const std::string& value, int which) {
      return db.dbsetlname(login.get(), value.c_str(), which) == SUCCEED;
    };
    const bool set =
        set_name(settings.username, DBSETUSER) && set_name(settings.password, DBSETPWD) &&
        (settings.database.empty() || set_name(settings.database, DBSETDBNAME)) &&
        set_name("UTF-8", DBSETCHARSET) && db.dbsetlversion(login.get(), DBVERSION_74) == SUCCEED;
    if (!set) {
      const std::string why =
          state.client_errors.empty() ? "ungültige Anmeldedaten" : state.client_errors[0].dbtext;
      return fail(login_failed("Encoding error: " + why));
    }
    // TCP no-delay is set by FreeTDS itself on every socket it opens.
    // dbopen(), which is tdsdbopen() with 0 where MSDBLIB is not defined.
    impl->dbproc = db.tdsdbopen(login.get(), server->c_str(), 0);
  }
  if (impl->dbproc == nullptr) {
    return fail(login_failure_text(settings, *server, state));
  }
  sybdb().dbsetuserdata(impl->dbproc, reinterpret_cast<BYTE*>(&state));
  state.phase = Phase::reading;
  state.begin(std::nullopt);
  if (sybdb().dbsetopt(impl->dbproc, DBSETTIME, k_read_poll_secs, 0) == FAIL) {
    return fail(login_failed("Protocol error: Lesezeitlimit nicht setzbar"));
  }
  return SqlSession(std::move(impl));
}

namespace {

// Where a failure of the reading is reported: before the first result set the statement did
// not run ("SQL-Fehler"), after it the rows could not be read to the end.
enum class Stage { before_result, after_result };

// Reads the server's answer to one batch or statement of a session, within the deadline, and
// words what went wrong.
class AnswerReader {
public:
  AnswerReader(SqlSession::Impl& session, Deadline deadline) : m_session(session) {
    m_session.state->begin(deadline);
  }

  DBPROCESS* dbproc() const { return m_session.dbproc; }
  CallState& state() const { return *m_session.state; }

  bool past_deadline() const {
    return state().timed_out || (state().deadline && Clock::now() >= *state().deadline);
  }

  // The outcome of a step that failed, or that succeeded while a callback saw a failure.
  DbError failure(Stage stage) {
    if (past_deadline()) {
      cancel();
      m_session.abandoned = true;
      return DbError{DbFailure::timed_out, ""};
    }
    if (sybdb().dbdead(dbproc())) {
      m_session.abandoned = true;
    }
    const std::string description =
        state().failure ? *state().failure : io_error_text("Read from the server failed");
    return DbError{DbFailure::failed,
                   (stage == Stage::before_result ? "SQL-Fehler: "
                                                  : "Ergebnis konnte nicht gelesen werden: ") +
                       description};
  }

  bool failed() const { return state().failure.has_value() || past_deadline(); }

private:
  // Past the deadline: sends the cancel request unless a read timeout already did, and reads on
  // to its acknowledgement, which the read timeouts and the cancel watch bound to k_cancel_grace.
  void cancel() {
    CallState& s = state();
    if (!sybdb().dbdead(dbproc())) {
      if (!s.cancel_sent) {
        start_cancel(s, dbproc());
      }
      (void)sybdb().dbcancel(dbproc());
    }
    s.cancel_watch.disarm();
  }

  SqlSession::Impl& m_session;
};

[[nodiscard]] std::optional<DbError> refuse_unusable(SqlSession::Impl& session) {
  if (session.abandoned || session.dbproc == nullptr) {
    return DbError{DbFailure::failed,
                   "SQL-Fehler: " +
                       io_error_text("Sitzung nach einer Zeitüberschreitung aufgegeben")};
  }
  return std::nullopt;
}

// db-lib takes batch text as a C string: a NUL inside would silently cut the statement short.
[[nodiscard]] std::optional<DbError> refuse_nul(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return DbError{DbFailure::failed,
                   "SQL-Fehler: Encoding error: Die Anweisung enthält ein NUL-Zeichen"};
  }
  return std::nullopt;
}

// Reads the rest of the answer to its end; the rows of every result set are dropped as they
// arrive, after `on_row` has seen those of the first result set (when that is still ahead).
template <typename OnRow>
tl::expected<void, DbError> read_to_end(AnswerReader& reader, Stage& stage, OnRow&& on_row) {
  while (true) {
    const RETCODE rc = sybdb().dbresults(reader.dbproc());
    if (rc == NO_MORE_RESULTS) {
      break;
    }
    if (rc == FAIL) {
      return tl::unexpected(reader.failure(stage));
    }
    // dbresults() may already have read an error behind the column descriptions it returns
    // with; that error came after the result set began.
    const int columns = sybdb().dbnumcols(reader.dbproc());
    const bool result_set = columns > 0;
    const bool first_set = result_set && stage == Stage::before_result;
    if (result_set) {
      stage = Stage::after_result;
    }
    if (reader.failed()) {
      return tl::unexpected(reader.failure(stage));
    }
    while (true) {
      const STATUS row = sybdb().dbnextrow(reader.dbproc());
      if (row == NO_MORE_ROWS) {
        break;
      }
      if (row == FAIL || reader.failed()) {
        return tl::unexpected(reader.failure(stage));
      }
      if (row == REG_ROW && first_set) {
        on_row(columns);
      }
    }
    if (reader.failed()) {
      return tl::unexpected(reader.failure(stage));
    }
  }
  if (reader.failed()) {
    return tl::unexpected(reader.failure(stage));
  }
  return {};
}

// A failure that dbsqlexec() saw without failing itself is judged by read_to_end(), once it is
// known whether a result set came before it.
tl::expected<void, DbError> send_batch(AnswerReader& reader, std::string_view sql, Stage stage) {
  if (sybdb().dbcmd(reader.dbproc(), std::string(sql).c_str()) == FAIL ||
      sybdb().dbsqlexec(reader.dbproc()) == FAIL || reader.past_deadline()) {
    return tl::unexpected(reader.failure(stage));
  }
  return {};
}

// A batch whose rows nobody wants (the transaction brackets around a read); `stage` says how
// its failures are worded.
tl::expected<void, DbError> run_quiet_batch(AnswerReader& reader, std::string_view sql,
                                            Stage stage) {
  if (auto sent = send_batch(reader, sql, stage); !sent) {
    return sent;
  }
  return read_to_end(reader, stage, [](int) {});
}

} // namespace

tl::expected<ReadResult, DbError> read_result(SqlSession& session, std::string_view sql,
                                              uint64_t cap, Deadline deadline) {
  SqlSession::Impl& impl = session.impl();
  if (auto refused = refuse_unusable(impl)) {
    return tl::unexpected(*refused);
  }
  if (auto refused = refuse_nul(sql)) {
    return tl::unexpected(*refused);
  }
  AnswerReader reader(impl, deadline);
  Stage stage = Stage::before_result;
  if (auto sent = send_batch(reader, sql, stage); !sent) {
    return tl::unexpected(sent.error());
  }
  ReadResult result;
  std::shared_ptr<std::vector<ColumnDesc>> columns;
  uint64_t seen = 0;
  uint64_t kept_bytes = 0; // never more than k_result_text_limit
  bool full = false;
  auto read = read_to_end(reader, stage, [&](int count) {
    if (seen == 0) {
      columns = std::make_shared<std::vector<ColumnDesc>>();
      columns->reserve(static_cast<std::size_t>(count));
      for (int c = 1; c <= count; ++c) {
        columns->push_back(ColumnDesc{or_empty(sybdb().dbcolname(reader.dbproc(), c)),
                                      column_type(reader.dbproc(), c)});
      }
      result.columns = *columns;
    }
    ++seen;
    if (seen > cap || full) {
      result.more_rows = true;
      return;
    }
    // Bounds what 1000 rows of long texts hold: the JSON of a text, binary, variant or unknown
    // cell is never shorter than its raw bytes, so rows past this point could not be answered
    // anyway. Numbers, dates and GUIDs can write fewer bytes than they take raw, so they are not
    // counted; they are small and of fixed size.
    uint64_t row_bytes = 0;
    for (int c = 1; c <= count; ++c) {
      const ColumnType type = (*columns)[static_cast<std::size_t>(c - 1)].type;
      if (type == ColumnType::text || type == ColumnType::binary || type == ColumnType::variant ||
          type == ColumnType::other) {
        row_bytes += static_cast<uint64_t>(std::max(0, sybdb().dbdatlen(reader.dbproc(), c)));
      }
    }
    if (row_bytes > k_result_text_limit - kept_bytes) {
      full = true;
      result.more_rows = true;
      return;
    }
    kept_bytes += row_bytes;
    ResultRow row;
    row.columns = columns;
    row.values.reserve(static_cast<std::size_t>(count));
    for (int c = 1; c <= count; ++c) {
      const BYTE* data = sybdb().dbdata(reader.dbproc(), c);
      if (data == nullptr) {
        row.values.emplace_back(std::nullopt);
      } else {
        row.values.emplace_back(
            std::string(reinterpret_cast<const char*>(data),
                        static_cast<std::size_t>(sybdb().dbdatlen(reader.dbproc(), c))));
      }
    }
    result.rows.push_back(std::move(row));
  });
  if (!read) {
    return tl::unexpected(read.error());
  }
  return result;
}

tl::expected<std::vector<uint64_t>, DbError>
execute_statement(SqlSession& session, std::string_view sql, Deadline deadline) {
  SqlSession::Impl& impl = session.impl();
  if (auto refused = refuse_unusable(impl)) {
    return tl::unexpected(*refused);
  }
  if (auto refused = refuse_nul(sql)) {
    return tl::unexpected(*refused);
  }
  AnswerReader reader(impl, deadline);
  DBPROCESS* dbproc = impl.dbproc;
  const SybdbFunctions& db = sybdb();
  const auto failure = [&reader] { return tl::unexpected(reader.failure(Stage::before_result)); };
  // By name: db-lib has no way to send the procedure's number (10). @stmt goes as SYBNTEXT, which
  // FreeTDS sends as nvarchar(max); SYBNVARCHAR would go out as an undefined type and be refused.
  // db-lib sends a zero-length value as NULL, so @params arrives as NULL rather than as '': to
  // sp_executesql both mean that the statement declares no parameters.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<DBINT>::max() / 2)) {
    return tl::unexpected(
        DbError{DbFailure::failed,
                "SQL-Fehler: Encoding error: Die Anweisung ist zu lang für nvarchar(max)"});
  }
  std::string statement(sql);
  static char empty_text[] = "";
  if (db.dbrpcinit(dbproc, "sp_executesql", 0) == FAIL ||
      db.dbrpcparam(dbproc, "@stmt", 0, SYBNTEXT, -1, static_cast<DBINT>(statement.size()),
                    reinterpret_cast<BYTE*>(statement.data())) == FAIL ||
      db.dbrpcparam(dbproc, "@params", 0, SYBNTEXT, -1, 0, reinterpret_cast<BYTE*>(empty_text)) ==
          FAIL ||
      db.dbrpcsend(dbproc) == FAIL || db.dbsqlok(dbproc) == FAIL || reader.failed()) {
    return failure();
  }
  // db-lib folds the counts of row-less statements inside a procedure into one result and keeps
  // only the last of them; a statement that returned rows keeps its own. That is all it shows.
  std::vector<uint64_t> counts;
  while (true) {
    const RETCODE rc = db.dbresults(dbproc);
    if (rc == NO_MORE_RESULTS) {
      break;
    }
    if (rc == FAIL || reader.failed()) {
      return failure();
    }
    while (true) {
      const STATUS row = db.dbnextrow(dbproc);
      if (row == NO_MORE_ROWS) {
        break;
      }
      if (row == FAIL || reader.failed()) {
        return failure();
      }
    }
    if (reader.failed()) {
      return failure();
    }
    if (const DBINT count = db.dbcount(dbproc); count >= 0) {
      counts.push_back(static_cast<uint64_t>(count));
    }
  }
  if (reader.failed()) {
    return failure();
  }
  return counts;
}

Result<QueryResult> run_query(const QueryRequest& request) {
  const auto start = Clock::now();
  auto session = connect(request.settings);
  if (!session) {
    return fail(session.error());
  }
  const Deadline deadline = deadline_after(request.timeout_secs);
  const auto timed_out = [&] {
    return fail(fmt::format("Zeitueberschreitung nach {} s", request.timeout_secs));
  };
  const auto failed = [&](const DbError& e) {
    return e.kind == DbFailure::timed_out ? timed_out() : fail(e.message);
  };

  // A reading statement can still change data (SELECT … INTO, a function with side effects):
  // it runs inside a transaction that is always rolled back, on the same session.
  SqlSession::Impl& impl = session->impl();
  {
    AnswerReader reader(impl, deadline);
    if (auto begun = run_quiet_batch(reader, "BEGIN TRANSACTION", Stage::before_result); !begun) {
      return failed(begun.error());
    }
  }
  auto read = read_result(*session, request.sql, request.max_rows, deadline);
  if (!read) {
    // The closing connection rolls back too; this only spares the server the wait.
    if (!impl.abandoned) {
      AnswerReader reader(impl, deadline);
      (void)run_quiet_batch(reader, k_rollback, Stage::after_result);
    }
    return failed(read.error());
  }
  {
    AnswerReader reader(impl, deadline);
    // Part of the reading: a failure here is one of a later statement.
    if (auto rolled_back = run_quiet_batch(reader, k_rollback, Stage::after_result); !rolled_back) {
      return failed(rolled_back.error());
    }
  }

  QueryResult out;
  out.truncated = read->more_rows;
  for (const auto& column : read->columns) {
    out.columns.push_back(column.name);
  }
  out.rows.reserve(read->rows.size());
  for (const auto& row : read->rows) {
    std::vector<nlohmann::json> values;
    values.reserve(row.values.size());
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      values.push_back(cell_to_json((*row.columns)[i], row, i));
    }
    out.rows.push_back(std::move(values));
  }
  out.row_count = out.rows.size();
  out.execution_time_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return out;
}

Result<uint64_t> run_write(const MssqlConfig& settings, std::string_view sql,
                           uint64_t timeout_secs) {
  auto session = connect(settings);
  if (!session) {
    return fail(session.error());
  }
  const auto counts = execute_statement(*session, sql, deadline_after(timeout_secs));
  if (!counts) {
    return fail(counts.error().kind == DbFailure::timed_out
                    ? fmt::format("Zeitueberschreitung nach {} s", timeout_secs)
                    : counts.error().message);
  }
  uint64_t total = 0;
  for (const uint64_t n : *counts) {
    total += n;
  }
  return total;
}
