#pragma once
#include "common/result.hpp"
#include "core/mssql_settings.hpp"

#include <string>

// The small read that the self-test and the setup page's connection test both make: the
// server's version and the current database, within 10 s and one row. Answers
// "Verbunden mit {first line of the version} (Datenbank: {})" or "Verbunden (keine
// Versionsangabe)", or run_query's failure text unchanged.
Result<std::string> probe_connection(const MssqlConfig& settings);
