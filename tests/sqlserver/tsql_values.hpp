#pragma once
// SQL Server types and value conversions for the SQLite sample database. SQLite stores a value
// as NULL, integer, real, text or blob; the declared SQL Server type of a column ("NVARCHAR(50)",
// "DECIMAL(18,2)", "DATETIME") decides what the TDS side sends for it.
#include "tests/sqlserver/backend.hpp"
#include "tests/sqlserver/tsql_translate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sample_sql::tsql {

// A declared type as a column type: "NVARCHAR(50)", "decimal(18, 2)", "INTEGER", "NVARCHAR(MAX)"
// or "NVARCHAR(-1)" (how MAX is spelt inside SQLite). nullopt when it names no SQL Server type
// (SQLite's own "NUM", an empty type).
std::optional<Column> parse_type(std::string_view declared);

// The spelling of a column type that parse_type reads back, for CREATE TABLE inside SQLite:
// "NVARCHAR(50)", "NVARCHAR(-1)", "DECIMAL(18,2)". Lengths of 0 become MAX.
std::string type_text(const Column& column);

// The type's name as SQL Server writes it in messages and INFORMATION_SCHEMA: "nvarchar", "int".
std::string type_name(SqlType type);

// What INFORMATION_SCHEMA.COLUMNS shows for a declared type.
struct TypeFacts {
  std::string data_type;
  std::optional<int64_t> max_length, precision, scale, datetime_precision;
};
TypeFacts type_facts(std::string_view declared);

// CAST/CONVERT of a stored value (Null, int64_t, double, std::string for text, Bytes for a blob)
// into `target`, the result again as SQLite stores it: integers for integer types and bit,
// reals for float and decimals, text for characters, dates and GUIDs, blobs for binary types.
// `style` is CONVERT's third argument. Errors are SQL Server's (245, 8114, 8115, 241, 8169, 529).
Outcome<Value> convert_stored(const Value& stored, const Column& target,
                              std::optional<int64_t> style);

// A stored value in the form the TDS side sends for `column`'s type: bool for bit, decimal text
// for decimal and money, DateTime for date and time types, text for GUIDs. A stored value that
// does not fit the type fails as SQL Server's conversion does.
Outcome<Value> to_wire(const Value& stored, const Column& column);

// Reads a date and/or time: "2024-01-31", "2024-01-31 13:45:30.997", "2024-01-31T13:45",
// "20240131", "13:45:30", with style 101/103/104/105 also "01/31/2024", "31/01/2024",
// "31.01.2024", "31-01-2024". A trailing "Z" or "+01:00" sets offset_minutes.
std::optional<DateTime> parse_datetime(std::string_view text, std::optional<int64_t> style = {});

// How a date or time is stored: "2024-01-31 13:45:30.997" for datetime, "2024-01-31" for date,
// "13:45:30.1234567" for time(7), and so on.
std::string stored_datetime(const DateTime& t, SqlType type, uint8_t scale);

// The current time, to the millisecond.
DateTime local_now();
DateTime utc_now();

// Day numbers for date arithmetic: days since 1970-01-01 (negative before), and back.
int64_t day_number(int year, int month, int day);
DateTime date_of_day(int64_t day); // time of day 00:00:00
int days_in_month(int year, int month);

} // namespace sample_sql::tsql
