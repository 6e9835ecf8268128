#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a statement's answer brings back: its columns and rows as the client delivered them.

// The column types that cell_to_json tells apart. The session maps the SQL Server client's type
// codes onto these; char, varchar, nchar, nvarchar, text, ntext (and xml, which the client
// delivers as text) are all `text`, binary, varbinary and image are all `binary`.
enum class ColumnType {
  bit,
  tinyint,
  smallint,
  int_,
  bigint,
  real,
  float_,
  money,
  smallmoney,
  decimal,
  numeric,
  datetime,
  smalldatetime,
  datetime2,
  date,
  time,
  datetimeoffset,
  uniqueidentifier,
  binary,
  text,
  variant,
  other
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
