#pragma once
// Column descriptions and values of the sample SQL Server, encoded as SQL Server 2022 sends them
// over TDS 7.4.
#include "common/result.hpp"
#include "tests/sqlserver/backend.hpp"
#include "tests/sqlserver/tds_wire.hpp"

#include <vector>

namespace sample_sql::tds {

// Fills in what a column description leaves open, from the rows when they are known: lengths of
// sized types (0: the longest value, at least 1; a declared length too small for a value grows
// to fit, up to 8000 bytes) and nullability (a column holding a NULL is nullable). Fails when
// a value cannot fit its column at all.
[[nodiscard]] Result<std::vector<Column>>
settle_columns(std::vector<Column> columns, const std::vector<std::vector<Value>>* rows);

// COLMETADATA for settled columns.
void put_colmetadata(WireWriter& w, const std::vector<Column>& columns);

// One ROW token. Fails, writing nothing, when a value does not suit its column (a text in an
// int column, a number out of range, a malformed date or GUID text).
[[nodiscard]] Result<void> put_row(WireWriter& w, const std::vector<Column>& columns,
                                   const std::vector<Value>& row);

// Reads "YYYY-MM-DD", "YYYY-MM-DD[ T]hh:mm[:ss[.fffffff]]" with an optional "Z" or "±hh:mm",
// and "hh:mm[:ss[.fffffff]]".
std::optional<DateTime> parse_datetime_text(std::string_view text);

} // namespace sample_sql::tds
