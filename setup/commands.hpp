#pragma once
#include "common/result.hpp"
#include "core/config.hpp"
#include "setup/app.hpp"
#include "setup/page_records.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// The setup page's five commands: mcp_path, load_config, save_config (argument `cfg`),
// audit_log_path and test_connection (argument `connection`). Returns false, without answering,
// for any other name (compared exactly). Otherwise takes the call and settles `reply` exactly
// once: at once for the first four, from the UI thread (app.post_to_ui) when the connection test,
// which runs on a thread of its own, has finished (so `app` must outlive every test that is still
// running: it is the running application). A missing or unreadable argument is answered
// with "invalid args `{key}` for command `{name}`: {reason}" and the body does not run.
bool app_invoke_handler(App& app, std::string_view name, const nlohmann::json& args, Reply reply);

// True for the names of the window shell's and its plug-ins' commands, which the page may not
// use: "plugin:<name>|<command>" and the bare names of the shell's core groups (app, event,
// image, menu, path, resources, tray, webview, window).
bool is_shell_command(std::string_view name);

// Every call from the page goes through here: shell and plug-in commands are refused with
// "Command {} not allowed by ACL" (no grant is ever given), the program's own commands run
// through app_invoke_handler, and any other name is answered "Command {} not found" (the name
// exactly as called). Settles `reply` exactly once.
void route_page_call(App& app, std::string_view name, const nlohmann::json& args, Reply reply);

// The resolved configuration as the page shows it (environment overrides and completed
// defaults included). Never fails.
UiConfig load_config();
UiConnection connection_to_ui(const Connection& connection);

// The config.json connection object: `name` and the `mssql` settings trimmed, port 0 as 1433,
// the password untrimmed and in protected form. Fails only when the password cannot be protected.
Result<nlohmann::json> connection_to_json(const UiConnection& connection);

// Checks the names (none blank, none twice after trimming and Unicode lower-casing), writes
// config.json whole (temporary file in the same folder, fsync, rename: a failed save leaves the
// earlier file as it was), then applies launch at login from cloud_access. Answers the file's
// path. Nothing is written and launch at login is untouched when the save fails.
Result<std::string> save_config(App& app, const UiConfig& cfg);

// The audit log's path, whether or not the file exists.
std::string audit_log_path();

// The server program in the setup program's resource folder, or its bare file name when that
// folder is unknown. Whether the file exists is not checked.
std::string mcp_path(const App& app);

// The card's settings for a test: texts trimmed (the password excepted), port 0 as 1433, a blank
// database left empty.
MssqlConfig to_mssql_config(const UiConnection& connection);

// Logs in with the card's settings and reads the server's version line and current database:
// "Verbunden mit {version} (Datenbank: {db})". Blocks for up to the connect limit plus 10 s.
Result<std::string> test_connection(const UiConnection& connection);
