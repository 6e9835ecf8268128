#pragma once
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One SQL Server database's settings, exactly as read (texts untrimmed).
struct MssqlConfig {
  std::string host;
  uint16_t port = 0; // 0: no port given; apply_defaults() makes it 1433
  std::string database;
  std::string username;
  std::string password; // always plain in memory
  std::string instance;
  bool operator==(const MssqlConfig&) const = default;
};

struct ConnectionFile {
  std::string name;
  MssqlConfig mssql; // absent object: texts empty, port 0
  bool operator==(const ConnectionFile&) const = default;
};

struct OwnFile {
  std::vector<ConnectionFile> connections;
  MssqlConfig mssql;
  std::string api_base_url;
  bool allow_writes = true;
  bool audit_log = true;
  bool cloud_access = false;
  bool operator==(const OwnFile&) const = default;
};

struct ZelvoConnectFile {
  std::string mssql_host;
  uint16_t mssql_port = 1433;
  std::string mssql_database;
  std::string mssql_username;
  std::string mssql_password;
  std::string mssql_instance;
  bool operator==(const ZelvoConnectFile&) const = default;
};

// Strict readers: exact types, duplicate known keys refused, unknown keys skipped, array forms,
// errors with " at line {} column {}". A protected `password` in the own file is turned back
// into the plain password (an undecodable protected value reads as empty).
Result<OwnFile> parse_own_file(std::string_view text);
Result<ZelvoConnectFile> parse_zelvo_connect_file(std::string_view text);

// Port 0 -> 1433, blank database -> "eazybusiness"; nothing else changes.
MssqlConfig apply_defaults(MssqlConfig settings);
// Host and username both non-blank.
bool has_credentials(const MssqlConfig& settings);
inline MssqlConfig clone_mssql_config(const MssqlConfig& s) { return s; }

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

// "Zelvo AI Bridge" in the roaming application-data folder (or below "." when there is none).
std::filesystem::path settings_dir();
std::filesystem::path config_path();
std::filesystem::path zelvo_connect_path();

bool any_credentials(const std::vector<Connection>& connections);

// Set, valid UTF-8 and not blank: the value, untrimmed.
std::optional<std::string> env_value(const char* name);
// env_value lower-cased in ASCII: 1/true/yes/on -> true, 0/false/no/off -> false.
std::optional<bool> env_flag(const char* name);
