#include "mcp/tools.hpp"

#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "core/audit_log.hpp"
#include "core/guard.hpp"
#include "mcp/catalogue.hpp"

#include <fmt/format.h>

namespace {

using nlohmann::json;

constexpr uint64_t k_tool_timeout_secs = 60;
constexpr uint64_t k_catalogue_row_cap = 1000;

const std::string* string_argument(const json& arguments, const char* name) {
  if (!arguments.is_object()) {
    return nullptr;
  }
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

Result<QueryResult> run_fixed(const Mandant& mandant, std::string sql, uint64_t cap) {
  return run_query(QueryRequest{mandant.mssql, std::move(sql), k_tool_timeout_secs, cap});
}

// The text of the first `rows` rows of `result`.
std::string result_text(const QueryResult& result, size_t rows, uint64_t row_count,
                        bool truncated) {
  json kept = json::array();
  for (size_t i = 0; i < rows; ++i) {
    kept.push_back(json(result.rows[i]));
  }
  std::string text = json_writer::indented(json{{"columns", result.columns},
                                                {"rows", std::move(kept)},
                                                {"row_count", row_count},
                                                {"truncated", truncated},
                                                {"execution_time_ms", result.execution_time_ms}});
  if (truncated) {
    text += "\n\nHinweis: Das Ergebnis wurde gekürzt. Sage dem Nutzer, dass weitere Zeilen "
            "existieren — grenze die Abfrage ein oder erhöhe max_rows.";
  }
  return text;
}

const char* const k_writing_refusal =
    "Dieses Statement verändert Daten. Dafür ist jtl_write zuständig — jtl_query ist "
    "ausschließlich für SELECT.";

} // namespace

std::string escape_sql_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') {
      out.push_back('\'');
    }
  }
  return out;
}

bool is_valid_table_name(std::string_view name) {
  if (name.empty() || name.size() > 128) {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '#' || c == '$';
    if (!ok) {
      return false;
    }
  }
  return true;
}

uint64_t query_row_cap(const json& arguments) {
  if (!arguments.is_object()) {
    return k_default_max_rows;
  }
  const auto it = arguments.find("max_rows");
  if (it == arguments.end()) {
    return k_default_max_rows;
  }
  uint64_t n = 0;
  if (it->is_number_unsigned()) {
    n = it->get<uint64_t>();
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(it->get<int64_t>());
  } else {
    return k_default_max_rows;
  }
  if (n == 0) {
    return 1;
  }
  return n > k_max_rows_limit ? k_max_rows_limit : n;
}

std::string query_result_text(const QueryResult& result) {
  return result_text(result, result.rows.size(), result.row_count, result.truncated);
}

std::string fitted_result_text(QueryResult& result, std::size_t text_room) {
  const size_t all = result.rows.size();
  // Fewer rows than all are cut off, so they carry the hint.
  auto [kept, text] = json_writer::fitting_prefix(all, text_room, [&result, all](size_t n) {
    return n == all ? query_result_text(result) : result_text(result, n, n, true);
  });
  keep_first_rows(result, kept);
  return std::move(text); // a structured binding is not moved from by itself
}

std::string rejection_text(std::string_view verdict) {
  const char* hint =
      "Diese Anweisung ist auf der Brücke generell gesperrt. Formuliere die Aufgabe ohne sie.";
  if (verdict.find("without WHERE") != std::string_view::npos) {
    hint = "Ergänze eine WHERE-Bedingung, die genau die gewünschten Zeilen trifft.";
  } else if (verdict.find("trivial WHERE") != std::string_view::npos) {
    hint = "'WHERE 1=1' trifft alle Zeilen und ist deshalb gesperrt. Nenne eine echte Bedingung.";
  } else if (verdict.find("stacked queries") != std::string_view::npos) {
    hint = "Sende die Anweisungen einzeln, eine pro Aufruf.";
  }
  return fmt::format("Abgewiesen: {}\n{}", verdict, hint);
}

ToolAnswer jtl_query(const Config& config, const Mandant& mandant, const json& arguments,
                     std::size_t text_room) {
  const std::string* sql = string_argument(arguments, "sql");
  if (sql == nullptr) {
    return {"Parameter 'sql' fehlt.", true};
  }
  const auto audit = [&](std::string_view outcome) {
    append_audit_line(config, mandant.name(), "jtl_query", *sql, outcome);
  };
  const SqlClass guarded = classify_sql(*sql);
  if (const auto& verdict = guarded.refusal) {
    audit("abgewiesen: " + *verdict);
    return {rejection_text(*verdict), true};
  }
  // A reading path also refuses what only looks like a read: T-SQL runs a second statement
  // without any separator, so a write word anywhere counts as writing here.
  if (guarded.writes_on_reading_path()) {
    audit("abgewiesen: schreibend");
    return {k_writing_refusal, true};
  }
  auto result = run_fixed(mandant, *sql, query_row_cap(arguments));
  if (!result) {
    audit("Fehler: " + result.error());
    return {"Abfrage fehlgeschlagen: " + result.error(), true};
  }
  std::string text = fitted_result_text(*result, text_room);
  // the rows the answer holds, not the rows that were read
  audit(fmt::format("{} Zeilen in {} ms", result->row_count, result->execution_time_ms));
  return {std::move(text), false};
}

ToolAnswer jtl_list_tables(const Mandant& mandant, const json& arguments, std::size_t text_room) {
  const std::string* raw = string_argument(arguments, "filter");
  const std::string_view filter = raw ? text::trim(*raw) : std::string_view{};
  const std::string condition =
      filter.empty() ? "" : "WHERE t.name LIKE '%" + escape_sql_literal(filter) + "%'";
  const std::string sql = fmt::format(
      "SELECT s.name AS schema_name, t.name AS table_name, SUM(p.rows) AS row_count FROM "
      "sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id JOIN sys.partitions p ON "
      "p.object_id = t.object_id AND p.index_id IN (0, 1) {} GROUP BY s.name, t.name ORDER BY "
      "t.name",
      condition);
  auto result = run_fixed(mandant, sql, k_catalogue_row_cap);
  if (!result) {
    return {"Tabellen konnten nicht gelesen werden: " + result.error(), true};
  }
  return {fitted_result_text(*result, text_room), false};
}

ToolAnswer jtl_describe_table(const Mandant& mandant, const json& arguments,
                              std::size_t text_room) {
  const std::string* raw = string_argument(arguments, "table");
  if (raw == nullptr) {
    return {"Parameter 'table' fehlt.", true};
  }
  const std::string_view table = text::trim(*raw);
  if (!is_valid_table_name(table)) {
    return {fmt::format("'{}' sieht nicht wie ein Tabellenname aus. Erlaubt sind Buchstaben, "
                        "Ziffern, Unterstrich, # und $ — ohne Schema-Präfix.",
                        table),
            true};
  }
  const std::string sql = fmt::format(
      "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
      "c.NUMERIC_SCALE, c.IS_NULLABLE, CASE WHEN EXISTS ( SELECT 1 FROM "
      "INFORMATION_SCHEMA.KEY_COLUMN_USAGE k JOIN INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc ON "
      "tc.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND tc.CONSTRAINT_TYPE = 'PRIMARY KEY' WHERE "
      "k.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME ) THEN 1 ELSE 0 END AS "
      "is_primary_key FROM INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_NAME = '{}' ORDER BY "
      "c.ORDINAL_POSITION",
      escape_sql_literal(table));
  auto result = run_fixed(mandant, sql, k_catalogue_row_cap);
  if (!result) {
    return {"Tabellenaufbau nicht lesbar: " + result.error(), true};
  }
  if (result->rows.empty()) {
    return {fmt::format("Keine Tabelle namens '{}' gefunden. Mit jtl_list_tables lässt sich der "
                        "genaue Name nachschlagen.",
                        table),
            true};
  }
  return {fitted_result_text(*result, text_room), false};
}

ToolAnswer jtl_write(const Config& config, const Mandant& mandant, const json& arguments) {
  if (!config.allow_writes) {
    return {"Schreibzugriff ist in dieser Installation abgeschaltet (allow_writes = false).", true};
  }
  const std::string* sql = string_argument(arguments, "sql");
  if (sql == nullptr) {
    return {"Parameter 'sql' fehlt.", true};
  }
  const auto audit = [&](std::string_view outcome) {
    append_audit_line(config, mandant.name(), "jtl_write", *sql, outcome);
  };
  const SqlClass guarded = classify_sql(*sql);
  if (const auto& verdict = guarded.refusal) {
    audit("abgewiesen: " + *verdict);
    return {rejection_text(*verdict), true};
  }
  if (guarded.reads) {
    audit("abgewiesen: lesend");
    return {"Dieses Statement verändert nichts. Für SELECT ist jtl_query zuständig.", true};
  }
  // The session lives only for the statement: it is closed before the audit line is written.
  const auto total = run_write(mandant.mssql, *sql, k_tool_timeout_secs);
  if (!total) {
    audit("Fehler: " + total.error());
    return {"Änderung fehlgeschlagen: " + total.error(), true};
  }
  audit(fmt::format("{} Zeilen geändert", *total));
  return {json_writer::compact(json{{"status", "ausgeführt"},
                                    {"rows_affected", *total},
                                    {"mandant", mandant.name()},
                                    {"datenbank", mandant.connection.mssql.database}}),
          false};
}
