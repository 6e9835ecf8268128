#pragma once
// The sample SQL Server with a fresh copy of the sample ERP database, for tests that need a real
// server: TLS, the real FreeTDS client, SQLite underneath.
#include "core/mssql_settings.hpp"
#include "tests/sqlserver/sample_server.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class SampleDatabase {
public:
  // Starts on a free loopback port; `rules` are scripted answers tried before the database.
  explicit SampleDatabase(std::vector<sample_sql::Rule> rules = {});
  ~SampleDatabase();

  // Settings that log in as the sample user on "eazybusiness".
  MssqlConfig settings() const;
  sample_sql::SampleServer& server() { return *m_server; }
  // One value of a one-row, one-column query, read through the real client (e.g. COUNT(*)).
  std::string scalar(const std::string& sql) const;

private:
  std::filesystem::path m_dir;
  std::string m_password;
  std::unique_ptr<sample_sql::SampleServer> m_server;
};

// A query over 1,000 article descriptions of 12 KiB of HTML each (quotes, tabs, umlauts): an
// answer far beyond what one line to an MCP client or one delivery may carry.
inline constexpr const char* k_long_texts_sql =
    "SELECT kArtikel, cBeschreibung FROM tArtikelBeschreibung";
sample_sql::Rule long_texts_rule();
// The description every row of it carries.
std::string long_text();
