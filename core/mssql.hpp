#pragma once
#include "common/result.hpp"
#include "core/config.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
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
// bound the TCP connect and the login. A server that does not agree to encrypt the whole session
// gets no login. Failure texts: "Zeitueberschreitung beim Verbinden zu {}:{}. …", "Verbindung zu
// {}:{} fehlgeschlagen: {}", "Anmeldung am SQL Server fehlgeschlagen: {}".
Result<SqlSession> connect(const MssqlConfig& settings);

// No deadline: wait as long as the server takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class DbFailure { failed, timed_out };
struct DbError {
  DbFailure kind;
  std::string message; // for timed_out the caller words the text ("Zeitueberschreitung nach {} s")
};

// Runs `sql` as sp_executesql (statement, empty declaration list) and returns the row counts of
// DONE/DONEINPROC and flagged DONEPROC reports. Past `deadline` the statement is cancelled (the
// server's acknowledgement is awaited for 2 s at most) and the session must only be dropped.
// Failure text: "SQL-Fehler: {}".
tl::expected<std::vector<uint64_t>, DbError> execute_statement(SqlSession& session,
                                                               std::string_view sql,
                                                               Deadline deadline);

// The column types that cell_to_json tells apart. The session maps the SQL Server client's type
// codes onto these; char, varchar, nchar, nvarchar, text, ntext (and xml, which the client
// delivers as text) are all `text`, binary, varbinary and image are all `binary`.
enum class ColumnType {
  bit, tinyint, smallint, int_, bigint, real, float_, money, smallmoney, decimal, numeric,
  datetime, smalldatetime, datetime2, date, time, datetimeoffset, uniqueidentifier, binary, text,
  variant, other
};

struct ColumnDesc {
  std::string name; // "" for a column without a name
  ColumnType type = ColumnType::other;
};

// One row as the client delivered it: per column std::nullopt for SQL NULL, else the value's raw
// bytes in the client's own layout (little-endian numbers, DBDECIMAL, DBDATETIME, TDS_DATETIMEALL,
// GUIDs in wire order, UTF-8 text). `columns` describes the row's result set.
struct ResultRow {
  std::shared_ptr<const std::vector<ColumnDesc>> columns;
  std::vector<std::optional<std::string>> values;
};

// The most bytes that one text carrying result rows out of the program may take: an answer line
// of the server, line feed included, or the body of a relayed result. MCP clients refuse lines
// above 10 MiB and end the session with them.
constexpr std::size_t k_result_text_limit = (std::size_t{8} << 20) - 1;

struct ReadResult {
  std::vector<ColumnDesc> columns; // of the first result set's first row; empty without a row
  std::vector<ResultRow> rows;     // the first result set's first rows, at most `cap`
  bool more_rows = false;          // the first result set had rows that were not kept
};

// Sends `sql` unchanged as one batch and reads the whole answer, every result set to its end;
// only the first result set's first `cap` rows are kept, and of those only as many as can still
// reach an answer: once the kept rows' text, binary and other variable-length cells alone pass
// k_result_text_limit, no further row is kept (each such cell writes at least its raw bytes into
// any JSON text). Past `deadline` the statement is cancelled as in execute_statement
// (DbError{timed_out}) and the session must only be dropped. Failure texts: "SQL-Fehler: {}"
// before the first result set, "Ergebnis konnte nicht gelesen werden: {}" after it.
tl::expected<ReadResult, DbError> read_result(SqlSession& session, std::string_view sql,
                                              uint64_t cap, Deadline deadline);

// A date and time without zone, as the value types datetime, smalldatetime and datetime2 carry.
struct LocalDateTime {
  int year = 1900;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
};

// The JSON value of one cell; SQL NULL and anything that cannot be read give null. Never fails.
nlohmann::json cell_to_json(const ColumnDesc& column, const ResultRow& row, std::size_t position);
// real, float, money and smallmoney as a 64-bit floating-point number; not finite gives null.
nlohmann::json float_cell_to_json(const ResultRow& row, std::size_t position);
// "%Y-%m-%dT%H:%M:%S": four-digit year, fractions of a second dropped.
nlohmann::json datetime_to_json(const LocalDateTime& value);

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
  bool truncated = false; // rows of the first result set were left out
};

// Connects, sends the statement unchanged inside a transaction that is always rolled back (so a
// reading path never leaves a change behind), keeps the first result set's first max_rows rows
// (fewer when their text cannot fit any answer, see read_result),
// reads every other row to the end and drops it. Failure texts: connect's, "Zeitueberschreitung
// nach {} s", "SQL-Fehler: {}", "Ergebnis konnte nicht gelesen werden: {}".
Result<QueryResult> run_query(const QueryRequest& request);
