/*
 * Wraps FreeTDS db-lib for tests. connect fills a login record and opens a DBPROCESS. batch sends
 * plain SQL and execute_sql calls sp_executesql by RPC; both pass the replies to read_results,
 * which copies every result set, row and raw cell into an Outcome. The error and message handlers
 * are registered once per process but append to thread-local logs. Callers read these logs through
 * messages() and errors() and empty them with clear_log(). set_timeout_answer chooses how the
 * calling thread answers timeouts.
 */
#include "tests/sqlserver/dblib_probe.hpp"

#include <sybdb.h>

#include <fstream>
#include <mutex>
#include <sybfront.h>

namespace probe {

namespace {

thread_local std::vector<ServerMessage> t_messages;
thread_local std::vector<ClientError> t_errors;
thread_local int t_timeout_answer = INT_CANCEL;

// Records every client-side error. Only a timeout (SYBETIME) gets the answer chosen for this
// thread; every other error is answered with INT_CANCEL.
int on_error(DBPROCESS*, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  ClientError e;
  e.severity = severity;
  e.dberr = dberr;
  e.oserr = oserr;
  e.text = dberrstr != nullptr ? dberrstr : "";
  // The operating-system text is appended only when it is present and non-empty, giving "db text /
  // os text".
  if (oserrstr != nullptr && *oserrstr != '\0') {
    e.text += std::string(" / ") + oserrstr;
  }
  t_errors.push_back(std::move(e));
  return dberr == SYBETIME ? t_timeout_answer : INT_CANCEL;
}

int on_message(DBPROCESS*, DBINT msgno, int msgstate, int severity, char* msgtext, char* srvname,
               char* procname, int line) {
  ServerMessage m;
  m.number = msgno;
  m.state = msgstate;
  m.severity = severity;
  // Null text pointers become empty strings, so the log never holds a null.
  m.text = msgtext != nullptr ? msgtext : "";
  m.server = srvname != nullptr ? srvname : "";
  m.proc = procname != nullptr ? procname : "";
  m.line = line;
  t_messages.push_back(std::move(m));
  return 0;
}

void init_once() {
  static std::once_flag once;
  // dbinit and the handler registration run once per process, on whichever thread connects first.
  // The handlers are process-wide, but each one writes to the calling thread's vectors.
  std::call_once(once, [] {
    dbinit();
    dberrhandle(on_error);
    dbmsghandle(on_message);
  });
}

std::string describe_log() {
  std::string out;
  // Client errors are listed before server messages, each as " [client N: text]" or " [server N:
  // text]".
  for (const ClientError& e : t_errors) {
    out += " [client " + std::to_string(e.dberr) + ": " + e.text + "]";
  }
  for (const ServerMessage& m : t_messages) {
    out += " [server " + std::to_string(m.number) + ": " + m.text + "]";
  }
  return out;
}

} // namespace

std::filesystem::path write_freetds_conf(const std::filesystem::path& dir,
                                         const std::string& encryption,
                                         const std::string& sections) {
  const std::filesystem::path file = dir / "freetds.conf";
  // The file is opened with trunc, so any earlier freetds.conf in `dir` is replaced. `sections` is
  // appended after [global] exactly as written, so it must bring its own section headers.
  std::ofstream out(file, std::ios::trunc);
  out << "[global]\n\ttds version = 7.4\n\tencryption = " << encryption
      << "\n\ttext size = 2147483647\n"
      << sections;
  return file;
}

std::vector<ServerMessage>& messages() {
  return t_messages;
}
std::vector<ClientError>& errors() {
  return t_errors;
}
void clear_log() {
  t_messages.clear();
  t_errors.clear();
}
void set_timeout_answer(int answer) {
  t_timeout_answer = answer;
}

struct Client::Impl {
  DBPROCESS* proc = nullptr;
};

Client::Client(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Client::~Client() {
  if (m_impl->proc != nullptr) {
    dbclose(m_impl->proc);
  }
}

Result<std::unique_ptr<Client>> Client::connect(const LoginParams& params) {
  init_once();
  LOGINREC* login = dblogin();
  if (login == nullptr) {
    return fail("dblogin failed");
  }
  DBSETLUSER(login, params.user.c_str());
  DBSETLPWD(login, params.password.c_str());
  DBSETLAPP(login, params.app.c_str());
  DBSETLCHARSET(login, "UTF-8");
  // The database name and packet size go into the login record only when they are given.
  if (!params.database.empty()) {
    DBSETLDBNAME(login, params.database.c_str());
  }
  if (params.packet_size > 0) {
    DBSETLPACKET(login, params.packet_size);
  }
  dbsetlversion(login, DBVERSION_74);
  dbsetlogintime(params.login_seconds);
  DBPROCESS* proc = dbopen(login, params.server.c_str());
  // The login record is freed whether or not dbopen succeeded.
  dbloginfree(login);
  if (proc == nullptr) {
    // The failure text carries everything this thread's handlers logged since the last clear_log,
    // including entries from before this call.
    return fail("dbopen failed:" + describe_log());
  }
  auto impl = std::make_unique<Impl>();
  impl->proc = proc;
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

namespace {

void read_results(DBPROCESS* proc, Outcome& out) {
  for (;;) {
    // Each successful dbresults starts one result set, whose column names and types are read
    // before its rows.
    const RETCODE r = dbresults(proc);
    if (r == NO_MORE_RESULTS) {
      break;
    }
    if (r == FAIL) {
      out.read_failed = true;
      break;
    }
    ResultData data;
    const int n = dbnumcols(proc);
    // db-lib numbers columns from 1.
    for (int c = 1; c <= n; ++c) {
      data.names.emplace_back(dbcolname(proc, c));
      data.types.push_back(dbcoltype(proc, c));
    }
    for (;;) {
      const STATUS s = dbnextrow(proc);
      if (s == NO_MORE_ROWS) {
        break;
      }
      // A row failure keeps the rows read so far, pushes the partial result and returns at once,
      // leaving return_status unset.
      if (s == FAIL) {
        out.read_failed = true;
        out.results.push_back(std::move(data));
        return;
      }
      std::vector<Cell> row;
      for (int c = 1; c <= n; ++c) {
        Cell cell;
        const BYTE* p = dbdata(proc, c);
        // A null data pointer marks SQL NULL. Otherwise dbdatlen bytes are copied unconverted.
        cell.null = p == nullptr;
        if (p != nullptr) {
          cell.raw.assign(reinterpret_cast<const char*>(p),
                          static_cast<std::size_t>(dbdatlen(proc, c)));
        }
        row.push_back(std::move(cell));
      }
      data.rows.push_back(std::move(row));
    }
    // DBCOUNT is read only after the rows are exhausted.
    data.count = DBCOUNT(proc);
    out.results.push_back(std::move(data));
  }
  // The return status is read only when every result came through without failure.
  if (!out.read_failed && dbhasretstat(proc)) {
    out.return_status = dbretstatus(proc);
  }
}

} // namespace

Outcome Client::batch(const std::string& sql) {
  Outcome out;
  DBPROCESS* proc = m_impl->proc;
  // If either step fails, the Outcome comes back with sent_ok false and no results.
  if (dbcmd(proc, sql.c_str()) == FAIL || dbsqlexec(proc) == FAIL) {
    return out;
  }
  out.sent_ok = true;
  read_results(proc, out);
  return out;
}

Outcome Client::execute_sql(const std::string& stmt, int param_type) {
  Outcome out;
  DBPROCESS* proc = m_impl->proc;
  // dbrpcparam takes a non-const BYTE*, so the statement is copied into a modifiable buffer that
  // outlives dbrpcsend.
  std::string copy = stmt;
  if (dbrpcinit(proc, "sp_executesql", 0) == FAIL ||
      dbrpcparam(proc, "@stmt", 0, param_type, -1, static_cast<DBINT>(copy.size()),
                 reinterpret_cast<BYTE*>(copy.data())) == FAIL ||
      dbrpcsend(proc) == FAIL || dbsqlok(proc) == FAIL) {
    return out;
  }
  out.sent_ok = true;
  read_results(proc, out);
  return out;
}

bool Client::dead() const {
  return DBDEAD(m_impl->proc);
}

void Client::set_read_timeout(int seconds) {
  // DBSETTIME takes its seconds as a string.
  dbsetopt(m_impl->proc, DBSETTIME, std::to_string(seconds).c_str(), 0);
}

int Client::tds_version() const {
  return dbtds(m_impl->proc);
}

} // namespace probe
