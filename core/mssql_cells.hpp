#pragma once
#include "core/mssql_result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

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
