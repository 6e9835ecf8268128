#pragma once
#include "common/result.hpp"
#include "mcp/config.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One open, logged-in SQL Server session (FreeTDS db-lib underneath). Owned by one caller at a
// time; dropping it closes the TCP connection.
class SqlSession {
public:
  struct Impl;
  explicit SqlSession(std::unique_ptr<Impl> impl);
  SqlSession(SqlSession&&) noexcept;
  SqlSession& operator=(SqlSession&&) noexcept;
  ~SqlSession();
  Impl& impl() { return *m_impl; }

private:
  std::unique_ptr<Impl> m_impl;
};

// Opens an encrypted session (TDS 7.4, UTF-8, server certificate trusted as presented). 10 s
// bound the TCP connect and the login. Failure texts: "Zeitueberschreitung beim Verbinden zu
// {}:{}. …", "Verbindung zu {}:{} fehlgeschlagen: {}", "Anmeldung am SQL Server fehlgeschlagen: {}".
Result<SqlSession> connect(const MssqlConfig& settings);

// No deadline: wait as long as the server takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class DbFailure { failed, timed_out };
struct DbError {
  DbFailure kind;
  std::string message; // for timed_out the caller words the text ("Zeitueberschreitung nach {} s")
};

// Runs `sql` as sp_executesql (statement, empty declaration list) and returns the row counts of
// DONE/DONEINPROC and flagged DONEPROC reports. Past `deadline` the session is abandoned and must
// only be dropped. Failure text: "SQL-Fehler: {}".
tl::expected<std::vector<uint64_t>, DbError> execute_statement(SqlSession& session,
                                                               std::string_view sql,
                                                               Deadline deadline);

struct QueryRequest {
  MssqlConfig settings;
  std::string sql;
  uint64_t timeout_secs = 60;
  uint64_t max_rows = 200;
};

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<nlohmann::json>> rows;
  uint64_t row_count = 0;
  uint64_t execution_time_ms = 0;
  bool truncated = false;
};

// Connects, sends the statement unchanged inside a transaction that is always rolled back (so a
// reading path never leaves a change behind), keeps the first result set's first max_rows rows,
// reads every other row to the end and drops it. Failure texts: connect's, "Zeitueberschreitung
// nach {} s", "SQL-Fehler: {}", "Ergebnis konnte nicht gelesen werden: {}".
Result<QueryResult> run_query(const QueryRequest& request);
