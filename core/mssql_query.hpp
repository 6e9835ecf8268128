#pragma once
#include "common/result.hpp"
#include "core/mssql_settings.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Keeps only the first `count` rows where there are more, and says so: row_count follows and
// truncated is set (an answer cut to fit counts as cut, like one at the row cap).
inline void keep_first_rows(QueryResult& result, std::size_t count) {
  if (count < result.rows.size()) {
    result.rows.resize(count);
    result.row_count = count;
    result.truncated = true;
  }
}

// Connects, sends the statement unchanged inside a transaction that is always rolled back (so a
// reading path never leaves a change behind), keeps the first result set's first max_rows rows
// (fewer when their text cannot fit any answer, see read_result),
// reads every other row to the end and drops it. Failure texts: connect's, "Zeitueberschreitung
// nach {} s", "SQL-Fehler: {}", "Ergebnis konnte nicht gelesen werden: {}".
Result<QueryResult> run_query(const QueryRequest& request);

// Connects, runs one writing statement with execute_statement and closes the session again;
// gives the rows it changed in all. Failure texts: connect's, "Zeitueberschreitung nach {} s",
// "SQL-Fehler: {}".
Result<uint64_t> run_write(const MssqlConfig& settings, std::string_view sql,
                           uint64_t timeout_secs);
