#include "core/config.hpp"

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/environment.hpp"
#include "core/settings_file_reader.hpp"
#include "core/settings_paths.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;

constexpr const char* k_source_own = "eigene Konfiguration";
constexpr const char* k_source_zelvo_connect = "ZelvoConnect";
constexpr const char* k_source_environment = "Umgebungsvariablen";

// Far above any real settings file; keeps a mistaken path (a device, a huge log) from being
// read into memory whole.
constexpr std::size_t k_max_settings_file = 16u * 1024 * 1024;

enum class FileText { absent, too_large };

// The whole file as UTF-8 text. A missing, inaccessible or non-UTF-8 file is simply absent.
tl::expected<std::string, FileText> read_settings_text(const fs::path& path) {
  auto content = file_io::read_file(path, k_max_settings_file);
  if (!content) {
    // a folder by that name counts as absent too
    return tl::unexpected(content.error().kind == file_io::ReadFailure::too_large
                              ? FileText::too_large
                              : FileText::absent);
  }
  if (!text::is_valid_utf8(*content)) {
    return tl::unexpected(FileText::absent);
  }
  return std::move(*content);
}

// Reads one settings file with `parse`; a broken file is reported once and counts as absent.
template <typename Parse>
auto read_settings_file(const fs::path& path, Parse parse)
    -> std::optional<typename decltype(parse(std::string_view()))::value_type> {
  const auto content = read_settings_text(path);
  if (!content) {
    if (content.error() == FileText::too_large) {
      log_line(fmt::format("{} ist unlesbar: die Datei ist größer als {} MiB", path.string(),
                           k_max_settings_file / (1024 * 1024)));
    }
    return std::nullopt;
  }
  auto parsed = parse(*content);
  if (!parsed) {
    log_line(fmt::format("{} ist unlesbar: {}", path.string(), parsed.error()));
    return std::nullopt;
  }
  return std::move(*parsed);
}

// An optional "+", then ASCII digits (leading zeros allowed) up to 65535; nothing else.
std::optional<uint16_t> parse_env_port(std::string_view value) {
  if (value.starts_with('+')) {
    value.remove_prefix(1);
  }
  if (value.empty()) {
    return std::nullopt;
  }
  unsigned long port = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<uint16_t>(port);
}

MssqlConfig settings_of(const ZelvoConnectFile& file) {
  MssqlConfig settings;
  settings.host = file.mssql_host;
  settings.port = file.mssql_port;
  settings.database = file.mssql_database;
  settings.username = file.mssql_username;
  settings.password = file.mssql_password;
  settings.instance = file.mssql_instance;
  return settings;
}

void override_text(std::string& field, const char* variable) {
  if (auto value = env_value(variable)) {
    field = std::move(*value);
  }
}

} // namespace

bool any_credentials(const std::vector<Connection>& connections) {
  for (const auto& connection : connections) {
    if (has_credentials(connection.mssql)) {
      return true;
    }
  }
  return false;
}

Config resolve_config() {
  const OwnFile own = read_settings_file(config_path(), parse_own_file).value_or(OwnFile{});

  Config config;
  config.source = k_source_own;
  std::size_t kept = 0;
  for (const auto& entry : own.connections) {
    if (text::is_blank(entry.mssql.host)) {
      continue;
    }
    ++kept;
    std::string name(text::trim(entry.name));
    if (name.empty()) {
      name = fmt::format("Mandant {}", kept);
    }
    config.connections.push_back(Connection{std::move(name), apply_defaults(entry.mssql)});
  }

  if (config.connections.empty()) {
    MssqlConfig settings = own.mssql;
    // ZelvoConnect's file is consulted only when our own file names no server at all.
    if (text::is_blank(settings.host)) {
      const auto sibling = read_settings_file(zelvo_connect_path(), parse_zelvo_connect_file);
      if (sibling && !text::is_blank(sibling->mssql_host)) {
        settings = settings_of(*sibling);
        config.source = k_source_zelvo_connect;
      }
    }
    config.connections.push_back(Connection{"Standard", apply_defaults(settings)});
  }

  MssqlConfig& first = config.connections.front().mssql;
  if (auto host = env_value("ZELVOAI_MSSQL_HOST")) {
    first.host = std::move(*host);
    config.source = k_source_environment;
  }
  override_text(first.database, "ZELVOAI_MSSQL_DATABASE");
  override_text(first.username, "ZELVOAI_MSSQL_USER");
  override_text(first.password, "ZELVOAI_MSSQL_PASSWORD");
  override_text(first.instance, "ZELVOAI_MSSQL_INSTANCE");
  if (auto port_text = env_value("ZELVOAI_MSSQL_PORT")) {
    if (auto port = parse_env_port(*port_text)) {
      first.port = *port;
    }
  }
  // After the environment, so that a port 0 or a blank database from there is completed too.
  first = apply_defaults(std::move(first));

  if (auto url = env_value("ZELVOAI_API_BASE_URL")) {
    config.api_base_url = std::move(*url);
  } else if (!text::is_blank(own.api_base_url)) {
    config.api_base_url = own.api_base_url;
  } else {
    config.api_base_url = k_default_api_base_url;
  }

  config.allow_writes = env_flag("ZELVOAI_ALLOW_WRITES").value_or(own.allow_writes);
  config.audit_log = env_flag("ZELVOAI_AUDIT_LOG").value_or(own.audit_log);
  config.cloud_access = env_flag("ZELVOAI_CLOUD_ACCESS").value_or(own.cloud_access);
  return config;
}
