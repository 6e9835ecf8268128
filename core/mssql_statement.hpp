#pragma once
#include "core/mssql_result.hpp"
#include "core/mssql_session.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
tl::expected<std::vector<uint64_t>, DbError>
execute_statement(SqlSession& session, std::string_view sql, Deadline deadline);

// Sends `sql` unchanged as one batch and reads the whole answer, every result set to its end;
// only the first result set's first `cap` rows are kept, and of those only as many as can still
// reach an answer: once the kept rows' text, binary and other variable-length cells alone pass
// k_result_text_limit, no further row is kept (each such cell writes at least its raw bytes into
// any JSON text). Past `deadline` the statement is cancelled as in execute_statement
// (DbError{timed_out}) and the session must only be dropped. Failure texts: "SQL-Fehler: {}"
// before the first result set, "Ergebnis konnte nicht gelesen werden: {}" after it.
tl::expected<ReadResult, DbError> read_result(SqlSession& session, std::string_view sql,
                                              uint64_t cap, Deadline deadline);
