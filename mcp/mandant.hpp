#pragma once
#include "common/result.hpp"
#include "core/config.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The server's entry for one configured connection, built once at start.
struct Mandant {
  Connection connection;
  MssqlConfig mssql; // the copy the tools connect with
  const std::string& name() const { return connection.name; }
  bool usable() const { return has_credentials(connection.mssql); }
};

std::vector<Mandant> build_mandanten(const Config& config);

// The Mandant that a call without a `mandant` argument uses: the first usable one, or none.
const Mandant* default_mandant(const std::vector<Mandant>& mandanten);
bool has_usable_mandant(const std::vector<Mandant>& mandanten);
// "Haupt, Filiale, Test": every Mandant's name in list order.
std::string mandant_names(const std::vector<Mandant>& mandanten);
// The Mandant named by the `mandant` argument, or the first usable one; else a German text.
Result<const Mandant*> resolve_mandant(const std::vector<Mandant>& mandanten,
                                       const nlohmann::json& arguments);
nlohmann::json mandant_status(const Mandant& mandant, const std::string* default_name);
// The answer of jtl_mandanten_auflisten.
std::string list_mandanten(const std::vector<Mandant>& mandanten);
