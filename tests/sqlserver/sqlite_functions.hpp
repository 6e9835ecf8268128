#pragma once
// The T-SQL built-ins that translated statements call, registered on each SQLite connection of
// the sample database. Part of the SQLite wrapper (sqlite_backend.cpp).
#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace sample_sql {

// What the session-dependent functions (DB_NAME(), @@TRANCOUNT, @@ROWCOUNT) read.
struct SessionFacts {
  std::string database; // as the server knows it: "eazybusiness"
  int64_t trancount = 0;
  int64_t rowcount = 0;
  int64_t spid = 51;
};

// Errors a function raises carry SQL Server's number: "tsql:8134:Divide by zero error
// encountered."; the backend turns them back into ServerErrors.
inline constexpr const char* k_error_prefix = "tsql:";

// Registers on `db`: the collation tsql_ci (case-insensitive, trailing blanks ignored, as SQL
// Server's default collation), LIKE with SQL Server's patterns (% _ [a-f] [^x], no regard to
// case), UPPER/LOWER for all of Unicode, and the T-SQL functions (GETDATE, LEN, DATEADD, …).
// `facts` must outlive the connection. Returns SQLITE_OK or SQLite's error code.
int register_tsql_functions(sqlite3* db, SessionFacts* facts);

// A column definition for CREATE TABLE inside SQLite: the name, the SQL Server type as declared
// ("NVARCHAR(50)"), the collation tsql_ci for text types, `constraints` ("NOT NULL DEFAULT 0")
// and a CHECK that refuses what SQL Server would not store in that type: 245 for 'viel' in an
// int, 241 for a date that is none, 8152 for a text longer than its column, and the like.
std::string checked_column(std::string_view name, std::string_view type,
                           std::string_view constraints);

// The @@VERSION text: two lines and more, the first naming the product.
std::string version_text();

} // namespace sample_sql
