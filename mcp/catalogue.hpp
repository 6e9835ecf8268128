#pragma once
#include "mcp/mandant.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

inline constexpr unsigned k_default_max_rows = 200;
inline constexpr unsigned k_max_rows_limit = 1000;

// The rules paragraph shared by the descriptions of jtl_query and jtl_write.
const std::string& sql_rules_text();

// The tools that tools/list offers, in catalogue order.
std::vector<nlohmann::json> tool_definitions(bool allow_writes,
                                             const std::vector<Mandant>& mandanten);

// Adds the optional `mandant` argument when there are two or more Mandanten.
nlohmann::json add_mandant_property(nlohmann::json definition,
                                    const std::vector<Mandant>& mandanten);
