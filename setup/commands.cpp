/*
 * Dispatches the setup page's calls to the program's own commands and implements them: loading the
 * resolved configuration, saving it as config.json, reporting paths and testing a connection.
 * route_page_call first refuses shell and plug-in command names, then hands the rest to
 * app_invoke_handler, which reads the named JSON argument through read_argument before any body
 * runs. Saving checks the names, protects each password, replaces the file and only then applies
 * launch at login. A connection test runs on a detached thread and hands its answer back through
 * App::post_to_ui, so its reply is settled on the UI thread.
 */
#include "setup/commands.hpp"

#include "common/file_io.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/audit_log.hpp"
#include "core/connection_probe.hpp"
#include "core/settings_paths.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "setup/autostart_switch.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Used wherever a card's port is 0, both when saving and when testing, so an unset port becomes
// the usual SQL Server port.
constexpr uint16_t k_default_port = 1433;

// The shell's core command groups; their commands are never granted to the page.
constexpr std::array<std::string_view, 9> k_shell_core_groups = {
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

std::string trimmed(std::string_view s) {
  return std::string(text::trim(s));
}

// Looks up the command's argument and reads it; both failures come out in the dispatch's form.
template <typename Record>
Result<Record> read_argument(std::string_view command, const char* key, const json& args,
                             Result<Record> (*reader)(const json&)) {
  // A missing key and the reader's own failure end in one message form; e.g. save_config without
  // "cfg" answers "invalid args `cfg` for command `save_config`: command save_config missing
  // required key cfg".
  std::string reason;
  if (!args.is_object() || !args.contains(key)) {
    reason = fmt::format("command {} missing required key {}", command, key);
  } else {
    auto record = reader(args.at(key));
    if (record) {
      return record;
    }
    reason = std::move(record.error());
  }
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

[[nodiscard]] Result<void> check_names(const std::vector<UiConnection>& connections) {
  // Holds the trimmed, lower-cased names seen so far, and each new name is compared with every
  // earlier one. "Prod" followed by " prod " fails on the second, and the first blank or repeated
  // name ends the check.
  std::vector<std::string> seen;
  for (const auto& connection : connections) {
    const std::string name = trimmed(connection.name);
    if (name.empty()) {
      return fail("Jede Verbindung braucht einen Namen.");
    }
    std::string key = text::unicode_lower(name);
    for (const auto& earlier : seen) {
      if (earlier == key) {
        return fail(fmt::format("Der Name „{}\" kommt mehrfach vor. Namen müssen eindeutig sein, "
                                "damit die KI die richtige Datenbank ansprechen kann.",
                                name));
      }
    }
    seen.push_back(std::move(key));
  }
  return {};
}

constexpr const char* k_test_aborted = "Verbindungstest abgebrochen";

// The body of a connection test's own thread. An exception there ends the test with an answer,
// never the program.
void run_connection_test(App& app, const UiConnection& connection, const Reply& reply) noexcept {
  // The inner catch turns a throwing test into an ordinary failure answer. The outer one covers
  // what can throw while handing that answer to the UI thread, since an exception leaving this
  // noexcept function would end the program.
  try {
    Result<std::string> outcome;
    try {
      outcome = test_connection(connection);
    } catch (const std::exception& e) {
      log_exception(k_setup_log_prefix, k_test_aborted, std::current_exception());
      outcome = fail(fmt::format("{}: {}", k_test_aborted, e.what()));
    }
    // The outcome is moved and the reply copied into the posted work, so the answer is given on
    // the UI thread rather than on the test thread.
    app.post_to_ui([reply, outcome = std::move(outcome)]() {
      if (outcome) {
        reply(true, *outcome);
      } else {
        reply(false, outcome.error());
      }
    });
  } catch (...) {
    // No answer could be handed on; the shell answers the call when its last reply copy goes.
    log_exception(k_setup_log_prefix, k_test_aborted, std::current_exception());
  }
}

void start_connection_test(App& app, UiConnection connection, Reply reply) {
  try {
    // `app` outlives every test: it is the running application, which ends with the process.
    std::thread([&app, connection = std::move(connection), reply]() {
      run_connection_test(app, connection, reply);
    }).detach();
  } catch (const std::exception& e) {
    reply(false, fmt::format("Verbindungstest konnte nicht gestartet werden: {}", e.what()));
  }
}

} // namespace

bool is_shell_command(std::string_view name) {
  constexpr std::string_view k_plugin = "plugin:";
  // A "plugin:" name counts only with a non-empty part on each side of the first "|". "plugin:x|y"
  // is refused, while "plugin:|y" or "plugin:x|" falls through and is later answered as not found.
  if (name.substr(0, k_plugin.size()) == k_plugin) {
    const std::string_view rest = name.substr(k_plugin.size());
    const size_t bar = rest.find('|');
    return bar != std::string_view::npos && bar > 0 && bar + 1 < rest.size();
  }
  for (const auto group : k_shell_core_groups) {
    if (name == group) {
      return true;
    }
  }
  return false;
}

bool app_invoke_handler(App& app, std::string_view name, const nlohmann::json& args, Reply reply) {
  if (name == "mcp_path") {
    reply(true, mcp_path(app));
    return true;
  }
  if (name == "load_config") {
    // Written in the records' declaration order, which the page receives as it is.
    reply(true, platform::PageValue::from_text(write_ui_config(load_config())));
    return true;
  }
  if (name == "audit_log_path") {
    reply(true, audit_log_path());
    return true;
  }
  if (name == "save_config") {
    auto cfg = read_argument<UiConfig>(name, "cfg", args, read_ui_config);
    if (!cfg) {
      reply(false, cfg.error());
      return true;
    }
    auto saved = save_config(app, *cfg);
    if (saved) {
      reply(true, *saved);
    } else {
      reply(false, saved.error());
    }
    return true;
  }
  if (name == "test_connection") {
    auto connection = read_argument<UiConnection>(name, "connection", args, read_ui_connection);
    if (!connection) {
      reply(false, connection.error());
      return true;
    }
    start_connection_test(app, std::move(*connection), std::move(reply));
    return true;
  }
  return false;
}

void route_page_call(App& app, std::string_view name, const nlohmann::json& args, Reply reply) {
  // Checked before dispatch, so shell and plug-in names get the ACL refusal instead of "not
  // found".
  if (is_shell_command(name)) {
    reply(false, fmt::format("Command {} not allowed by ACL", name));
    return;
  }
  if (!app_invoke_handler(app, name, args, reply)) {
    reply(false, fmt::format("Command {} not found", name));
  }
}

UiConnection connection_to_ui(const Connection& connection) {
  const MssqlConfig& s = connection.mssql;
  return UiConnection{connection.name, s.host,     s.port,    s.database,
                      s.username,      s.password, s.instance};
}

UiConfig load_config() {
  const Config config = resolve_config();
  UiConfig out;
  out.connections.reserve(config.connections.size());
  for (const auto& connection : config.connections) {
    out.connections.push_back(connection_to_ui(connection));
  }
  out.allow_writes = config.allow_writes;
  out.audit_log = config.audit_log;
  out.cloud_access = config.cloud_access;
  out.source = config.source;
  return out;
}

Result<nlohmann::json> connection_to_json(const UiConnection& connection) {
  // The password is protected first, so a protection failure returns before anything is built;
  // unlike the other texts it is not trimmed.
  auto password = platform::protect_secret(connection.password);
  if (!password) {
    return fail(password.error());
  }
  json mssql = json::object();
  mssql["database"] = trimmed(connection.database);
  mssql["host"] = trimmed(connection.host);
  mssql["instance"] = trimmed(connection.instance);
  mssql["password"] = std::move(*password);
  mssql["port"] = connection.port == 0 ? k_default_port : connection.port;
  mssql["username"] = trimmed(connection.username);
  json out = json::object();
  out["mssql"] = std::move(mssql);
  out["name"] = trimmed(connection.name);
  return out;
}

Result<std::string> save_config(App& app, const UiConfig& cfg) {
  if (auto names = check_names(cfg.connections); !names) {
    return fail(names.error());
  }
  // create_directories does nothing for a folder that already exists. The error-code form reports
  // failure here instead of throwing.
  const fs::path path = config_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return fail(fmt::format("Ordner nicht anlegbar: {}", ec.message()));
  }
  json connections = json::array();
  // Every connection is converted before anything is written, so one password that cannot be
  // protected leaves the old file untouched.
  for (const auto& connection : cfg.connections) {
    auto entry = connection_to_json(connection);
    if (!entry) {
      // Without a key the password could only be stored in clear, which is never done.
      return fail(fmt::format("Datei nicht schreibbar: {}", entry.error()));
    }
    connections.push_back(std::move(*entry));
  }
  json file = json::object();
  file["allow_writes"] = cfg.allow_writes;
  file["audit_log"] = cfg.audit_log;
  file["cloud_access"] = cfg.cloud_access;
  file["connections"] = std::move(connections);
  // The file is replaced whole only after every part is ready, and launch at login follows only
  // when this write succeeded.
  if (auto written = file_io::replace_file(path, json_writer::indented(file)); !written) {
    return fail(fmt::format("Datei nicht schreibbar: {}", written.error()));
  }
  set_autostart(app, cfg.cloud_access);
  return path.string();
}

std::string audit_log_path() {
  return audit_path().string();
}

std::string mcp_path(const App& app) {
  if (auto dir = app.resource_dir()) {
    return (*dir / platform::k_server_exe_name).string();
  }
  return platform::k_server_exe_name;
}

MssqlConfig to_mssql_config(const UiConnection& connection) {
  MssqlConfig out;
  out.host = trimmed(connection.host);
  out.port = connection.port == 0 ? k_default_port : connection.port;
  out.database = trimmed(connection.database);
  out.username = trimmed(connection.username);
  out.password = connection.password;
  out.instance = trimmed(connection.instance);
  return out;
}

Result<std::string> test_connection(const UiConnection& connection) {
  const MssqlConfig settings = to_mssql_config(connection);
  // Checked after trimming, so a host of only blanks counts as missing, and the probe, which may
  // block, is never started for such a card.
  if (settings.host.empty() || settings.username.empty()) {
    return fail("Server und Benutzer sind Pflichtfelder.");
  }
  return probe_connection(settings);
}
