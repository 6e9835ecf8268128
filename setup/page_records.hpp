#pragma once
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// One connection card of the setup page. Texts are kept exactly as typed: trimming, defaults and
// name checks belong to the commands that use the record.
struct UiConnection {
  std::string name;
  std::string host;
  uint16_t port = 0; // 0: no port given (the commands then use 1433)
  std::string database;
  std::string username;
  std::string password;
  std::string instance;
  bool operator==(const UiConnection&) const = default;
};

// Everything the setup page shows and edits. `source` only informs the page and is never saved.
struct UiConfig {
  std::vector<UiConnection> connections;
  bool allow_writes = true;
  bool audit_log = true;
  bool cloud_access = false;
  std::string source;
  bool operator==(const UiConfig&) const = default;
};

// Strict readers of the page's arguments. An object is read by key (keys in ascending order,
// unknown keys skipped, every field required), an array by position; values must already have
// the field's JSON type. Failure texts are the serde-style ones the page shows inside the
// dispatch's "invalid args" text, e.g. "missing field `source`" or
// "invalid value: integer `70000`, expected u16".
Result<UiConnection> read_ui_connection(const nlohmann::json& value);
Result<UiConfig> read_ui_config(const nlohmann::json& value);

// Compact JSON with the fields in declaration order (not sorted) and no key ever left out, so
// that the page can send the record back unchanged.
std::string write_ui_connection(const UiConnection& connection);
std::string write_ui_config(const UiConfig& config);
