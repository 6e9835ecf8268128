#include "core/connection_probe.hpp"

#include "core/mssql_query.hpp"

#include <fmt/format.h>

namespace {

// The part before the first line feed, without a carriage return right before it; blanks at
// its end stay.
std::string first_line(const std::string& text) {
  const size_t lf = text.find('\n');
  if (lf == std::string::npos) {
    return text;
  }
  const size_t end = lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf;
  return text.substr(0, end);
}

// A missing cell or one that is not text (a NULL, for instance) is "unbekannt".
std::string cell_text(const std::vector<nlohmann::json>& row, size_t i) {
  return i < row.size() && row[i].is_string() ? row[i].get<std::string>() : "unbekannt";
}

} // namespace

Result<std::string> probe_connection(const MssqlConfig& settings) {
  const auto result =
      run_query(QueryRequest{settings, "SELECT @@VERSION AS version, DB_NAME() AS db_name", 10, 1});
  if (!result) {
    return fail(result.error());
  }
  if (result->rows.empty()) {
    return std::string("Verbunden (keine Versionsangabe)");
  }
  const auto& row = result->rows.front();
  return fmt::format("Verbunden mit {} (Datenbank: {})", first_line(cell_text(row, 0)),
                     cell_text(row, 1));
}
