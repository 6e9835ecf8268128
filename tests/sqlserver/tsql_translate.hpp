#pragma once
// T-SQL as the sample SQL Server receives it, cut into statements and rewritten for SQLite.
// This is test tooling, not a SQL engine: it knows the T-SQL that the bridge and AI assistants
// send and answers everything else with an honest SQL Server error instead of a guess.
//
// Understood: SELECT (TOP n, TOP (n), OFFSET … FETCH, WITH common table expressions, alias = expr,
// table hints), SELECT … INTO (also #temp tables), INSERT (INTO optional), UPDATE, DELETE (FROM
// optional), CREATE TABLE/VIEW/INDEX, DROP TABLE/VIEW/INDEX, ALTER TABLE … ADD/DROP COLUMN,
// TRUNCATE TABLE, BEGIN/COMMIT/ROLLBACK TRANSACTION, IF condition statement, EXEC of the sample
// procedures and of sp_executesql, SET NOCOUNT and other options without effect; [names],
// "names", dbo./database. prefixes, N'…', 0x…, + between texts, date ± days, the catalogue
// views sys.tables/schemas/partitions/objects/views and INFORMATION_SCHEMA.TABLES/COLUMNS/
// TABLE_CONSTRAINTS/KEY_COLUMN_USAGE, and the usual built-ins (CAST, CONVERT with date styles,
// ISNULL, LEN, LEFT, CHARINDEX, GETDATE, DATEADD, DATEDIFF, YEAR, …).
// Refused with SQL Server's errors: variables (137), other schemas and databases (208), DECLARE,
// MERGE, APPLY, PIVOT, FOR XML, FORMAT and other statements and functions this stand-in does not
// run (40517), SQLite's own syntax and functions (102, 195).
#include "tests/sqlserver/backend.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sample_sql::tsql {

// A value, or the error SQL Server would raise instead.
template <typename T> using Outcome = tl::expected<T, ServerError>;

// An error of SQL Server's own shape (state 1).
ServerError server_error(int32_t number, uint8_t severity, std::string message, int32_t line = 1);
// 40517, for T-SQL that this stand-in does not run.
ServerError unsupported(std::string_view what, int32_t line);

enum class TokenKind {
  word,        // a bare identifier or keyword, as written
  quoted_name, // [name] or "name", text without the delimiters and escapes
  variable,    // @name or @@name, as written
  string,      // '…' or N'…', text without quotes, doubled apostrophes undone
  number,      // 12, 1.5, 2e3, as written
  binary,      // 0x0A0B: text holds the hex digits
  symbol,      // an operator or punctuation mark
};

struct Token {
  TokenKind kind = TokenKind::symbol;
  std::string text;
  int32_t line = 1;     // line of the batch the token starts on, from 1
  bool unicode = false; // N'…'
};

// Splits a batch into tokens, dropping white space and comments (block comments nest, as in
// SQL Server). Errors: 105 for an unclosed quotation mark, 113 for an unclosed comment.
Outcome<std::vector<Token>> tokenize(std::string_view sql);

// Cuts a batch into statements: at semicolons, and where a keyword such as SELECT, INSERT,
// UPDATE, SET or BEGIN starts a new statement that cannot continue the one before
// ("SET NOCOUNT ON SELECT 1" is two statements, "INSERT INTO t SELECT 1" one). The body of an
// IF stays with its condition. Semicolons are not part of any statement.
std::vector<std::vector<Token>> split_statements(const std::vector<Token>& tokens);

enum class StatementKind {
  query,       // returns a result set
  select_into, // SELECT … INTO target: create the table from the result, report its rows
  modify,      // INSERT, UPDATE, DELETE: report the rows changed
  schema,      // CREATE, DROP, ALTER: no count
  truncate,    // TRUNCATE TABLE: a DELETE without a count
  begin_tran,
  commit_tran,
  rollback_tran,
  if_then, // IF condition statement
  exec,    // EXEC procedure arguments
  no_op,   // SET NOCOUNT ON and other session options without effect here
};

// What the outer select list says about one result column, for columns whose type SQLite
// cannot declare (expressions) and for names SQL Server gives differently.
struct ColumnHint {
  std::optional<std::string> name; // the column's name; nullopt: SQLite's name is right
  std::string type;                // T-SQL type of a CAST/CONVERT or a known function
  std::string like_column;         // else: the declared type of this column (found by name) …
  std::string aggregate;           // … as this aggregate returns it: "SUM", "AVG", "MIN", "MAX"
};

struct ProcedureArg {
  std::string name; // "@kArtikel"; empty for an argument given by position
  Value value;      // Null, int64_t, double or std::string
};

struct Plan {
  StatementKind kind = StatementKind::no_op;
  std::vector<std::string> sql; // SQLite statements, run in order
  std::string verb;             // first word, upper case ("INSERT", "DROP", …)
  int32_t line = 1;             // line of the statement's first token

  // query and select_into: the outer select list, one hint per item (up to a second `*`).
  std::vector<ColumnHint> columns;
  std::optional<std::size_t> star; // index of the one `*` item
  bool columns_known = true;       // false when the list has several `*` items

  std::string target;      // select_into: the new table's name for SQLite (quoted)
  std::string target_name; // select_into: the same as written, for messages

  std::string condition;   // if_then: SQLite expression
  std::vector<Token> body; // if_then: the statement to run when the condition holds

  std::string procedure;          // exec: the procedure's last name part, as written
  std::string procedure_written;  // exec: the name as written, all parts
  std::vector<ProcedureArg> args; // exec

  // Lower-case SQLite object names → the names as written ("dbo.tFoo"), for messages.
  std::map<std::string, std::string> written_names;
};

// What the translation needs to know about the session.
struct Context {
  std::string database;                   // current database, for three-part names
  std::set<std::string> text_columns;     // lower-case names of text columns: `+` concatenates them
  std::set<std::string> datetime_columns; // lower-case names of datetime columns: `+ 1` is a day
};

// Translates one statement (a piece from split_statements) into a Plan. Errors are SQL Server's:
// 102 for syntax it cannot read, 137 for variables, 208 for objects in other schemas or
// databases, 40517 for statements this stand-in does not run, 8120 for a column outside GROUP BY.
Outcome<Plan> translate(const std::vector<Token>& statement, const Context& context);

// Text of a string as a SQLite literal: 'O''Neil'.
std::string sqlite_literal(std::string_view text);
// Text of a name as a SQLite identifier: "tArtikel".
std::string sqlite_name(std::string_view name);

} // namespace sample_sql::tsql
