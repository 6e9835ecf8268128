#pragma once
#include <cstdint>
#include <string>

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

// Port 0 -> 1433, blank database -> "eazybusiness"; nothing else changes.
MssqlConfig apply_defaults(MssqlConfig settings);
// Host and username both non-blank.
bool has_credentials(const MssqlConfig& settings);
inline MssqlConfig clone_mssql_config(const MssqlConfig& s) {
  return s;
}
