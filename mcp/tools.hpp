#pragma once
#include "mcp/config.hpp"
#include "mcp/mandant.hpp"
#include "mcp/mssql.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// What a tool answers: one text and whether it reports a failure.
struct ToolAnswer {
  std::string text;
  bool is_error = false;
};

ToolAnswer jtl_list_tables(const Mandant& mandant, const nlohmann::json& arguments);
ToolAnswer jtl_describe_table(const Mandant& mandant, const nlohmann::json& arguments);
ToolAnswer jtl_query(const Config& config, const Mandant& mandant, const nlohmann::json& arguments);
ToolAnswer jtl_write(const Config& config, const Mandant& mandant, const nlohmann::json& arguments);

// The indented JSON text of a result, with the truncation hint when rows were cut off.
std::string query_result_text(const QueryResult& result);
// "Abgewiesen: {verdict}\n{hint}".
std::string rejection_text(std::string_view verdict);
// Doubles every apostrophe so the text can stand inside an SQL string literal.
std::string escape_sql_literal(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, '_', '#', '$'.
bool is_valid_table_name(std::string_view name);
// The row cap of jtl_query from its `max_rows` argument.
uint64_t query_row_cap(const nlohmann::json& arguments);
