// sample-sqlserver: the sample SQL Server as a program, for the demo and manual checks.
// Prints "port N" first, then how to connect, and serves until SIGTERM or SIGINT.
#include "tests/sqlserver/sample_server.hpp"

#if defined(SAMPLE_SQL_HAVE_SQLITE) && __has_include("tests/sqlserver/sqlite_backend.hpp")
#include "tests/sqlserver/sqlite_backend.hpp"
// Defined only when SQLite support is enabled and its header exists; main then builds a SQLite
// backend instead of serving logins alone.
#define SAMPLE_SQL_WITH_BACKEND 1
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view k_usage =
    "Aufruf: sample-sqlserver [--port N] [--password P] [--user NAME:PASSWORT[:DATENBANK]]...\n"
    "                        [--database NAME]... [--database-file DATEI] [--server-name NAME]\n"
    "                        [--encryption on|refuse|off]\n"
    "Ohne --user gibt es den Benutzer \"zelvo\" mit dem Passwort aus --password.\n"
    "Datenbanken: die aus --database (sonst \"eazybusiness\"), mit Beispieldaten in SQLite;\n"
    "ohne --database-file eine frische Kopie in einem temporären Ordner.\n";

// Command-line settings collected before they are copied into ServerOptions; port 0 leaves the
// choice of a free port to the system.
struct Args {
  uint16_t port = 0;
  // Optional so that a missing --password can be told apart from an empty one; it is used only
  // when no --user was given.
  std::optional<std::string> password;
  std::vector<sample_sql::User> users;
  std::vector<std::string> databases;
  std::string database_file;
  std::string server_name = "SAMPLESQL";
  sample_sql::Encryption encryption = sample_sql::Encryption::on;
};

// The name ends at the first colon and the database starts after the last colon of the rest, so
// "sa:a:b:db" gives password "a:b" and database "db", while "sa:a:b" gives password "a" and
// database "b". An empty name is refused; an empty password is accepted.
Result<sample_sql::User> parse_user(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail("--user erwartet NAME:PASSWORT[:DATENBANK], nicht \"" + std::string(text) + "\"");
  }
  sample_sql::User u;
  u.name = std::string(text.substr(0, colon));
  const std::string_view rest = text.substr(colon + 1);
  const std::size_t second = rest.rfind(':');
  if (second == std::string_view::npos) {
    u.password = std::string(rest);
  } else {
    u.password = std::string(rest.substr(0, second));
    u.default_database = std::string(rest.substr(second + 1));
  }
  return u;
}

Result<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes its value from the next argument and advances i past it. The value is
    // fetched before the option is identified, so an unknown option in last place is reported as
    // missing a value.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) {
        return fail(std::string(arg) + " braucht einen Wert");
      }
      return std::string(argv[++i]);
    };
    Result<std::string> v = value();
    if (!v) {
      return fail(v.error());
    }
    if (arg == "--port") {
      char* end = nullptr;
      // The whole text must be digits that strtol consumes: "", "80x" and "-1" are refused, as is
      // anything above 65535, before narrowing to uint16_t.
      const long n = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || n < 0 || n > 65535) {
        return fail("--port erwartet eine Zahl von 0 bis 65535, nicht \"" + *v + "\"");
      }
      a.port = static_cast<uint16_t>(n);
    } else if (arg == "--password") {
      a.password = *v;
    } else if (arg == "--user") {
      auto u = parse_user(*v);
      if (!u) {
        return fail(u.error());
      }
      a.users.push_back(std::move(*u));
    } else if (arg == "--database") {
      a.databases.push_back(*v);
    } else if (arg == "--database-file") {
      a.database_file = *v;
    } else if (arg == "--server-name") {
      a.server_name = *v;
    } else if (arg == "--encryption") {
      if (*v == "on") {
        a.encryption = sample_sql::Encryption::on;
      } else if (*v == "refuse") {
        a.encryption = sample_sql::Encryption::refuse;
      } else if (*v == "off") {
        a.encryption = sample_sql::Encryption::off;
      } else {
        return fail("--encryption erwartet on, refuse oder off");
      }
    } else {
      return fail("unbekannte Option \"" + std::string(arg) + "\"\n" + std::string(k_usage));
    }
  }
  // With no --user, a single default user gets the --password. Leaving out both is an error that
  // includes the usage text.
  if (a.users.empty()) {
    if (!a.password) {
      return fail("Bitte --password für den Benutzer \"zelvo\" oder --user angeben.\n" +
                  std::string(k_usage));
    }
    a.users.push_back({"zelvo", *a.password, ""});
  }
  return a;
}

} // namespace

int main(int argc, char** argv) {
  // --help is checked before parsing, so it works in any position, even beside options that would
  // fail to parse.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::cout << k_usage;
      return 0;
    }
  }
  auto args = parse_args(argc, argv);
  if (!args) {
    std::cerr << "sample-sqlserver: " << args.error() << '\n';
    // Exit code 2 marks a usage error; 1 marks a backend or server that could not start.
    return 2;
  }
  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  sample_sql::ServerOptions options;
  options.port = args->port;
  options.users = args->users;
  options.databases = args->databases;
  options.server_name = args->server_name;
  options.encryption = args->encryption;
  std::string backend_note = "ohne Datenbank (nur Anmeldung)";
#ifdef SAMPLE_SQL_WITH_BACKEND
  // Only the backend receives the "eazybusiness" default; options.databases stays empty, because
  // every backend database counts as existing anyway.
  std::vector<std::string> databases = args->databases;
  if (databases.empty()) {
    databases = {"eazybusiness"};
  }
  auto backend = sample_sql::make_sqlite_backend(args->database_file, databases);
  if (!backend) {
    std::cerr << "sample-sqlserver: " << backend.error() << '\n';
    return 1;
  }
  options.backend = std::move(*backend);
  backend_note = args->database_file.empty() ? "mit frischer Beispieldatenbank"
                                             : "mit Datenbankdatei " + args->database_file;
#else
  // Without SQLite a database file cannot be used, so the option is rejected rather than silently
  // ignored.
  if (!args->database_file.empty()) {
    std::cerr << "sample-sqlserver: ohne SQLite-Anbindung gebaut, --database-file geht nicht\n";
    return 2;
  }
#endif
  // Copied before options is moved into start; parse_args guarantees at least one user, so front()
  // is valid.
  const std::string first_user = options.users.front().name;
  auto server = sample_sql::SampleServer::start(std::move(options));
  if (!server) {
    std::cerr << "sample-sqlserver: " << server.error() << '\n';
    return 1;
  }
  const uint16_t port = (*server)->port();
  // "port N" comes first and the output is flushed, so a script reading stdout can learn the
  // chosen port at once.
  std::cout << "port " << port << '\n'
            << "Beispiel-SQL-Server auf 127.0.0.1:" << port << ", " << backend_note << '\n'
            << "Verbinden: tsql -H 127.0.0.1 -p " << port << " -U " << first_user
            << " -P <Passwort>  (freetds.conf: encryption = require)\n"
            << "Beenden mit Strg+C oder SIGTERM.\n"
            << std::flush;
  int signal = 0;
  // Waits until SIGTERM or SIGINT arrives; which of the two came is not used.
  sigwait(&stop_signals, &signal);
  // Resetting the pointer runs the destructor, which closes every socket and joins the server
  // threads before main returns.
  server->reset();
  return 0;
}
