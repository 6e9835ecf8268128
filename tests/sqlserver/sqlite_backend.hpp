#pragma once
// The database behind the sample SQL Server: a JTL-Wawi-like sample database in SQLite
// (sample_data.hpp) that answers the T-SQL the bridge and AI assistants send, translated by
// tsql_translate.hpp. Each SQL Server database name is one SQLite file; each BackendSession is
// its own SQLite connection (WAL, 5 s busy timeout) with its own transaction state.
#include "common/result.hpp"
#include "tests/sqlserver/backend.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sample_sql {

// Opens the SQLite files of `databases` (names compared without regard to ASCII case; DB_NAME()
// answers them as given here), creating and filling those that hold no tables yet with the
// sample data; files that already hold tables are used as they are. The first database lives in
// `file`, every further one beside it as "<stem>.<name><extension>".
// An empty `file` gives a fresh copy in a temporary folder of its own, removed together with the
// backend: what each test server should use, so that tests do not see each other's changes.
// Fails (German text) when a file cannot be created, opened or filled, or when `databases` is
// empty or names a database twice.
[[nodiscard]] Result<std::unique_ptr<Backend>>
make_sqlite_backend(const std::filesystem::path& file,
                    std::vector<std::string> databases = {"eazybusiness"});

} // namespace sample_sql
