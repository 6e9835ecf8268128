#pragma once
#include "core/mssql_settings.hpp"

#include <string>
#include <vector>

struct Connection {
  std::string name;  // never blank
  MssqlConfig mssql; // completed by apply_defaults
};

struct Config {
  std::vector<Connection> connections; // never empty
  std::string api_base_url;            // never blank
  std::string source; // "eigene Konfiguration", "ZelvoConnect" or "Umgebungsvariablen"
  bool allow_writes = true;
  bool audit_log = true;
  bool cloud_access = false;
};

inline constexpr const char* k_default_api_base_url = "https://cloud.morvent.example/api";

// Reads config.json, ZelvoConnect's file and the ZELVOAI_ variables; never fails. A broken file
// gives one "[zelvoai-mcp] {} ist unlesbar: {}" line on stderr and counts as absent.
Config resolve_config();

bool any_credentials(const std::vector<Connection>& connections);
