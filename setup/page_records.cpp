#include "setup/page_records.hpp"

#include "common/json_reading.hpp"
#include "common/json_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>

namespace {

using nlohmann::json;

tl::unexpected<std::string> invalid_type(const json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", json_reading::describe_found(v), expected));
}

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) {
    return invalid_type(v, "a string");
  }
  return v.get<std::string>();
}

Result<bool> read_switch(const json& v) {
  if (!v.is_boolean()) {
    return invalid_type(v, "a boolean");
  }
  return v.get<bool>();
}

Result<uint16_t> read_port(const json& v) {
  constexpr auto k_max = std::numeric_limits<uint16_t>::max();
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > k_max) {
      return fail(fmt::format("invalid value: {}, expected u16", json_reading::describe_found(v)));
    }
    return static_cast<uint16_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n < 0 || n > k_max) {
      return fail(fmt::format("invalid value: {}, expected u16", json_reading::describe_found(v)));
    }
    return static_cast<uint16_t>(n);
  }
  return invalid_type(v, "u16");
}

template <typename Record> struct Field {
  const char* key;
  std::function<Result<void>(const json&, Record&)> read;
};

// Adapts a value reader to a field of the record.
template <typename Record, typename T, typename Reader>
Field<Record> field(const char* key, T Record::*member, Reader reader) {
  return {key, [member, reader](const json& v, Record& out) -> Result<void> {
            auto value = reader(v);
            if (!value) {
              return fail(value.error());
            }
            out.*member = std::move(*value);
            return {};
          }};
}

template <typename Record, size_t N>
Result<Record> read_record(const json& value, const std::array<Field<Record>, N>& fields,
                           std::string_view struct_name) {
  Record out;
  if (value.is_object()) {
    // The parsed value keeps its keys sorted and unique, so the keys are visited in ascending
    // order; a key seen twice can only come from a value built some other way.
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      size_t i = 0;
      while (i < N && it.key() != fields[i].key) {
        ++i;
      }
      if (i == N) {
        continue;
      }
      if (seen[i]) {
        return fail(fmt::format("duplicate field `{}`", fields[i].key));
      }
      seen[i] = true;
      if (auto r = fields[i].read(it.value(), out); !r) {
        return fail(r.error());
      }
    }
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i]) {
        return fail(fmt::format("missing field `{}`", fields[i].key));
      }
    }
    return out;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        return fail(
            fmt::format("invalid length {}, expected {} with {} elements", i, struct_name, N));
      }
      if (auto r = fields[i].read(value[i], out); !r) {
        return fail(r.error());
      }
    }
    // The fields are read first, so a wrong element wins over the length complaint.
    if (value.size() > N) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return out;
  }
  return invalid_type(value, struct_name);
}

const std::array<Field<UiConnection>, 7>& connection_fields() {
  static const std::array<Field<UiConnection>, 7> k_fields = {
      field("name", &UiConnection::name, read_text),
      field("host", &UiConnection::host, read_text),
      field("port", &UiConnection::port, read_port),
      field("database", &UiConnection::database, read_text),
      field("username", &UiConnection::username, read_text),
      field("password", &UiConnection::password, read_text),
      field("instance", &UiConnection::instance, read_text),
  };
  return k_fields;
}

Result<std::vector<UiConnection>> read_connections(const json& v) {
  if (!v.is_array()) {
    return invalid_type(v, "a sequence");
  }
  std::vector<UiConnection> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto connection = read_ui_connection(element);
    if (!connection) {
      return fail(connection.error());
    }
    out.push_back(std::move(*connection));
  }
  return out;
}

const std::array<Field<UiConfig>, 5>& config_fields() {
  static const std::array<Field<UiConfig>, 5> k_fields = {
      field("connections", &UiConfig::connections, read_connections),
      field("allow_writes", &UiConfig::allow_writes, read_switch),
      field("audit_log", &UiConfig::audit_log, read_switch),
      field("cloud_access", &UiConfig::cloud_access, read_switch),
      field("source", &UiConfig::source, read_text),
  };
  return k_fields;
}

void append_connection(std::string& out, const UiConnection& c) {
  out += "{\"name\":";
  out += json_writer::quote(c.name);
  out += ",\"host\":";
  out += json_writer::quote(c.host);
  out += ",\"port\":";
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
  return read_record(value, connection_fields(), "struct UiConnection");
}

Result<UiConfig> read_ui_config(const nlohmann::json& value) {
  return read_record(value, config_fields(), "struct UiConfig");
}

std::string write_ui_connection(const UiConnection& connection) {
  std::string out;
  append_connection(out, connection);
  return out;
}

std::string write_ui_config(const UiConfig& config) {
  std::string out = "{\"connections\":[";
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
