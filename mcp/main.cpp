#include "common/log.hpp"
#include "core/config.hpp"
#include "core/settings_paths.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/mandant.hpp"
#include "mcp/self_test.hpp"
#include "mcp/server_loop.hpp"

#include <fmt/format.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view k_check_argument = "--check";

// Case-sensitive and whole: "--Check" and "--check=1" start the server as usual.
bool wants_self_test(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == k_check_argument) {
      return true;
    }
  }
  return false;
}

} // namespace

// The server needs no asynchronous run time: it answers one request at a time and the database
// calls carry their own time limits, so nothing is built here that could fail to start.
int main(int argc, char** argv) {
  // A client that closed our stdout must end the loop through a failed write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);

  const Config config = resolve_config();
  if (wants_self_test(argc, argv)) {
    const int code = run_self_test(config, std::cout);
    std::cout.flush();
    return code;
  }

  log_line(fmt::format("zelvo-ai-bridge 0.3.1 gestartet — {} Verbindung(en), MSSQL-Zugang aus: {}",
                       config.connections.size(), config.source));
  if (!any_credentials(config.connections)) {
    log_line("Keine Datenbankverbindung konfiguriert. Die Werkzeuge melden das beim Aufruf.");
    log_line("Erwartet in: " + config_path().string());
  }
  const std::vector<Mandant> mandanten = build_mandanten(config);
  serve(STDIN_FILENO, STDOUT_FILENO,
        [&](const Request& request) { return handle_request(config, mandanten, request); });
  return 0;
}
