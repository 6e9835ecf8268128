#pragma once
#include "core/mssql_settings.hpp"

#include <cstdint>
#include <string>
#include <vector>

// The two settings files as read, before resolution: our own config.json and ZelvoConnect's file.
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
