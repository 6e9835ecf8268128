/*
 * Reads the setup page's connection and configuration records through strict_json field tables and
 * writes them back as compact JSON built by hand. Both readers pass their JSON value and the
 * matching Record to read_record, which fills a default-constructed value and turns a read failure
 * into its describe() text. The writers emit the fields in the same order as the field tables,
 * quoting strings through json_writer::quote and writing numbers and booleans as bare literals.
 */
#include "setup/page_records.hpp"

#include "common/json_writer.hpp"
#include "common/strict_json.hpp"

#include <cstddef>

namespace {

using strict_json::field;
using strict_json::Presence;

// The page always sends every field: nothing has a default.
constexpr strict_json::Field k_connection_fields[] = {
    field<&UiConnection::name>("name", Presence::required),
    field<&UiConnection::host>("host", Presence::required),
    field<&UiConnection::port>("port", Presence::required),
    field<&UiConnection::database>("database", Presence::required),
    field<&UiConnection::username>("username", Presence::required),
    field<&UiConnection::password>("password", Presence::required),
    field<&UiConnection::instance>("instance", Presence::required),
};
constexpr strict_json::Record<UiConnection> k_ui_connection("struct UiConnection",
                                                            k_connection_fields);

// The connections field carries k_ui_connection, so each element of the array is read with the
// connection record's fields.
constexpr strict_json::Field k_config_fields[] = {
    field<&UiConfig::connections>("connections", k_ui_connection, Presence::required),
    field<&UiConfig::allow_writes>("allow_writes", Presence::required),
    field<&UiConfig::audit_log>("audit_log", Presence::required),
    field<&UiConfig::cloud_access>("cloud_access", Presence::required),
    field<&UiConfig::source>("source", Presence::required),
};
constexpr strict_json::Record<UiConfig> k_ui_config("struct UiConfig", k_config_fields);

template <typename R>
Result<R> read_record(const nlohmann::json& value, const strict_json::Record<R>& type) {
  R out;
  // out is returned only when the read succeeded; on failure the partly filled value is dropped
  // and only the described error goes back.
  if (auto read = strict_json::read_value(value, type, out); !read) {
    return fail(strict_json::describe(read.error()));
  }
  return out;
}

void append_connection(std::string& out, const UiConnection& c) {
  out += "{\"name\":";
  out += json_writer::quote(c.name);
  out += ",\"host\":";
  out += json_writer::quote(c.host);
  out += ",\"port\":";
  // The port is written as an unquoted integer, so a port of 0 appears as 0, not as a missing key.
  out += std::to_string(c.port);
  out += ",\"database\":";
  out += json_writer::quote(c.database);
  out += ",\"username\":";
  out += json_writer::quote(c.username);
  out += ",\"password\":";
  out += json_writer::quote(c.password);
  out += ",\"instance\":";
  out += json_writer::quote(c.instance);
  out += "}";
}

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

} // namespace

Result<UiConnection> read_ui_connection(const nlohmann::json& value) {
  return read_record(value, k_ui_connection);
}

Result<UiConfig> read_ui_config(const nlohmann::json& value) {
  return read_record(value, k_ui_config);
}

std::string write_ui_connection(const UiConnection& connection) {
  std::string out;
  append_connection(out, connection);
  return out;
}

std::string write_ui_config(const UiConfig& config) {
  std::string out = "{\"connections\":[";
  // A comma goes before every element but the first, so an empty list gives "connections":[] and
  // two cards give {...},{...}.
  for (size_t i = 0; i < config.connections.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    append_connection(out, config.connections[i]);
  }
  out += "],\"allow_writes\":";
  out += bool_text(config.allow_writes);
  out += ",\"audit_log\":";
  out += bool_text(config.audit_log);
  out += ",\"cloud_access\":";
  out += bool_text(config.cloud_access);
  out += ",\"source\":";
  out += json_writer::quote(config.source);
  out += "}";
  return out;
}
