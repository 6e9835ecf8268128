#pragma once
#include "core/config.hpp"
#include "core/mssql_query.hpp"
#include "core/mssql_result.hpp"
#include "mcp/mandant.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

// What a tool answers: one text and whether it reports a failure.
struct ToolAnswer {
  std::string text;
  bool is_error = false;
};

// The reading tools answer at most `text_room` bytes, counted as the text is escaped into a JSON
// string (quotes not counted): rows beyond it are left out as at the row cap. The default is for
// callers that put the text into no line of their own.
ToolAnswer jtl_list_tables(const Mandant& mandant, const nlohmann::json& arguments,
                           std::size_t text_room = k_result_text_limit);
ToolAnswer jtl_describe_table(const Mandant& mandant, const nlohmann::json& arguments,
                              std::size_t text_room = k_result_text_limit);
ToolAnswer jtl_query(const Config& config, const Mandant& mandant, const nlohmann::json& arguments,
                     std::size_t text_room = k_result_text_limit);
ToolAnswer jtl_write(const Config& config, const Mandant& mandant, const nlohmann::json& arguments);

// The indented JSON text of a result, with the truncation hint when rows were cut off.
std::string query_result_text(const QueryResult& result);
// query_result_text with as many of the rows, from the first on, as fit into `text_room` escaped
// bytes, and the hint when any was left out; `result` is left as the text shows it (its rows,
// row_count and truncated). A row that alone passes the room leaves no row at all.
std::string fitted_result_text(QueryResult& result, std::size_t text_room);
// "Abgewiesen: {verdict}\n{hint}".
std::string rejection_text(std::string_view verdict);
// Doubles every apostrophe so the text can stand inside an SQL string literal.
std::string escape_sql_literal(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, '_', '#', '$'.
bool is_valid_table_name(std::string_view name);
// The row cap of jtl_query from its `max_rows` argument.
uint64_t query_row_cap(const nlohmann::json& arguments);
