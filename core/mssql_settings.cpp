/*
 * Fills a SQL Server config's missing port and database with defaults, and tells whether both host
 * and username are present.
 */
#include "core/mssql_settings.hpp"

#include "common/text.hpp"

MssqlConfig apply_defaults(MssqlConfig settings) {
  if (settings.port == 0) {
    settings.port = 1433;
  }
  if (text::is_blank(settings.database)) {
    settings.database = "eazybusiness";
  }
  return settings;
}

bool has_credentials(const MssqlConfig& settings) {
  return !text::is_blank(settings.host) && !text::is_blank(settings.username);
}
