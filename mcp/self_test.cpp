#include "mcp/self_test.hpp"

#include "core/audit_log.hpp"
#include "core/connection_probe.hpp"
#include "core/settings_paths.hpp"

#include <fmt/format.h>

namespace {

std::string label(std::string_view name) {
  return fmt::format("  {:<24}: ", name);
}

} // namespace

int run_self_test(const Config& config, std::ostream& out) {
  out << "Zelvo AI Bridge 0.3.1 — Selbsttest\n\n";
  out << "Allgemein\n";
  out << label("Quelle der Zugangsdaten") << config.source << '\n';
  out << label("Eigene Datei") << config_path().string() << '\n';
  out << label("Schreibzugriff") << (config.allow_writes ? "erlaubt" : "gesperrt") << '\n';
  out << label("Zugriffsprotokoll")
      << (config.audit_log ? audit_path().string() : std::string("abgeschaltet")) << '\n';
  out << label("Cloud-Zugang") << (config.cloud_access ? "eingeschaltet" : "aus") << "\n\n";
  if (!any_credentials(config.connections)) {
    out << "Ergebnis: Es fehlen Zugangsdaten (Server und Benutzer sind Pflicht).\n";
    out.flush();
    return 1;
  }
  size_t failures = 0;
  for (const auto& c : config.connections) {
    const MssqlConfig& s = c.mssql;
    out << "Mandant „" << c.name << "\"\n";
    out << label("SQL Server") << s.host << ':' << s.port
        << (s.instance.empty() ? std::string() : " (Instanz " + s.instance + ")") << '\n';
    out << label("Datenbank") << s.database << '\n';
    out << label("Benutzer") << s.username << '\n';
    if (!has_credentials(s)) {
      out << label("Verbindungstest") << "übersprungen (Zugangsdaten unvollständig)\n\n";
      ++failures;
      continue;
    }
    out.flush(); // the person watching sees which connection is being tried
    const auto outcome = probe_connection(clone_mssql_config(s));
    if (!outcome) {
      out << label("Verbindungstest") << "fehlgeschlagen — " << outcome.error() << "\n\n";
      ++failures;
    } else {
      out << label("Verbindungstest") << *outcome << "\n\n";
    }
  }
  const size_t total = config.connections.size();
  int code = 2;
  if (failures == 0) {
    out << "Ergebnis: Die Brücke ist einsatzbereit.\n";
    code = 0;
  } else if (failures == total) {
    out << "Ergebnis: Keine der Datenbanken ist erreichbar.\n";
  } else {
    out << fmt::format("Ergebnis: {} von {} Mandanten sind nicht erreichbar — die übrigen "
                       "arbeiten normal.\n",
                       failures, total);
  }
  out.flush();
  return code;
}
