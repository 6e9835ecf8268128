#pragma once
// What the sample SQL Server asks of the database behind it. The TDS side (tds_server) encodes
// these values for the wire; a backend only thinks in columns, rows, counts and errors.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sample_sql {

enum class SqlType {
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
  varbinary,
  varbinary_max,
  char_,
  varchar,
  varchar_max,
  nchar,
  nvarchar,
  nvarchar_max,
  text,
  ntext,
  image,
  xml,
  sql_variant
};

struct Column {
  std::string name; // may be empty
  SqlType type = SqlType::int_;
  uint32_t length = 0;               // characters or bytes for sized types; 0: a default
  uint8_t precision = 18, scale = 0; // decimal/numeric; scale also for time types
  bool nullable = true;
};

struct Null {};
struct DateTime {
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int16_t offset_minutes = 0; // datetimeoffset only
};
// A decimal/numeric/money value as text ("-1.50"); a uniqueidentifier as its canonical text.
using Bytes = std::vector<uint8_t>;
using Value = std::variant<Null, bool, int64_t, double, std::string, Bytes, DateTime>;

struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
  // True when the ServerError item that follows cut this result set short (a division by zero
  // while rows were produced): SQL Server sends that ERROR after the column metadata and the
  // rows so far, with no DONE of the result set's own in between.
  bool error_after_metadata = false;
};
struct RowCount {
  uint64_t rows = 0; // a DONE with the count flag, e.g. after INSERT/UPDATE/DELETE
};
struct ServerError {
  int32_t number = 50000;
  uint8_t state = 1;
  uint8_t severity = 16;
  std::string message;
  int32_t line = 1;
};
using BatchItem = std::variant<ResultSet, RowCount, ServerError>;
struct BatchOutcome {
  std::vector<BatchItem> items; // an error item ends the batch
};

// One logged-in TDS session's view of the database; transactions live here.
class BackendSession {
public:
  virtual ~BackendSession() = default;
  virtual BatchOutcome run(std::string_view sql) = 0;
};

class Backend {
public:
  virtual ~Backend() = default;
  virtual bool has_database(std::string_view name) const = 0;
  // Opens a session on `database` (already checked with has_database).
  virtual std::unique_ptr<BackendSession> open_session(std::string_view database) = 0;
};

} // namespace sample_sql
