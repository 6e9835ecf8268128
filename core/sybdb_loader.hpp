#pragma once
// FreeTDS db-lib, loaded on first use. sybdb_loader.cpp defines every db-lib function that
// mssql_session.cpp calls, with the prototypes of <sybdb.h>, and forwards each to libsybdb.so.5,
// which is opened only then: most runs of the server never touch a database, and loading FreeTDS
// with its TLS and Kerberos libraries at start costs about 5 ms.
#include "common/result.hpp"

// Opens libsybdb.so.5 and resolves every forwarded function, once per process; every later call
// returns the first call's outcome. The failure names the library and the dynamic loader's
// reason. While it has not succeeded, each forwarded function answers as db-lib does when it
// fails (FAIL, NULL, -1; dbdead: TRUE) and calls nothing.
[[nodiscard]] Result<void> load_freetds();
