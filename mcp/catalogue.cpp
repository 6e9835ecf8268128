#include "mcp/catalogue.hpp"

#include <fmt/format.h>

namespace {

using nlohmann::json;

json property(const char* type, std::string description) {
  return json{{"type", type}, {"description", std::move(description)}};
}

json definition(const char* name, std::string description, json properties,
                std::vector<std::string> required) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) {
    schema["required"] = required;
  }
  return json{{"name", name}, {"description", std::move(description)}, {"inputSchema", schema}};
}

json list_tables_definition() {
  return definition(
      "jtl_list_tables",
      "Listet die Tabellen der JTL-Datenbank mit ihrer ungefähren Zeilenzahl. Damit verschaffst "
      "du dir einen Überblick, bevor du Abfragen formulierst — rate keine Tabellennamen. Die "
      "wichtigsten Tabellen von JTL-Wawi beginnen mit 't' (tArtikel, tKunde, tBestellung, "
      "tLieferschein …).",
      json{{"filter", property("string", "Optionaler Namensfilter, z. B. 'artikel'. Wirkt wie "
                                         "eine Teilstring-Suche.")}},
      {});
}

json describe_table_definition() {
  return definition(
      "jtl_describe_table",
      "Zeigt die Spalten einer Tabelle mit Datentyp, Nullbarkeit und Primärschlüssel. Vor jeder "
      "Abfrage auf eine dir unbekannte Tabelle aufrufen — JTL-Spaltennamen folgen ungewohnten "
      "Konventionen (Präfixe wie 'k' für Schlüssel, 'c' für Text, 'f' für Fließkomma, 'n' für "
      "Ganzzahl, 'd' für Datum).",
      json{{"table", property("string", "Tabellenname ohne Schema, z. B. 'tArtikel'.")}},
      {"table"});
}

json query_definition() {
  return definition(
      "jtl_query",
      "Führt eine lesende SQL-Abfrage (SELECT) gegen die JTL-Datenbank aus und gibt Spalten und "
      "Zeilen zurück." +
          sql_rules_text() +
          fmt::format("\n\nStandardmäßig werden höchstens {} Zeilen geliefert; über 'max_rows' "
                      "sind bis zu {} möglich. Wurde gekürzt, steht das im Ergebnis — sage es "
                      "dem Nutzer, statt eine Teilmenge als vollständig darzustellen.",
                      k_default_max_rows, k_max_rows_limit),
      json{{"sql", property("string", "Das SELECT-Statement.")},
           {"max_rows",
            property("integer", fmt::format("Höchstzahl der Zeilen (Standard {}, Maximum {}).",
                                            k_default_max_rows, k_max_rows_limit))}},
      {"sql"});
}

json write_definition() {
  return definition(
      "jtl_write",
      "Ändert Daten in der JTL-Datenbank (INSERT, UPDATE, DELETE, EXEC) und gibt die Zahl der "
      "betroffenen Zeilen zurück." +
          sql_rules_text() +
          "\n• UPDATE und DELETE brauchen zwingend eine echte WHERE-Bedingung; 'WHERE 1=1' zählt "
          "nicht.\n\nDiese Änderungen wirken sofort in der Produktivdatenbank und lassen sich "
          "nicht zurücknehmen. Prüfe vorher mit jtl_query, welche Zeilen betroffen wären, und "
          "nenne dem Nutzer die erwartete Anzahl, bevor du schreibst. Bei Beständen und Belegen "
          "sind die JTL-eigenen Prozeduren den direkten Tabellenänderungen vorzuziehen — sonst "
          "laufen JTLs eigene Fortschreibungen auseinander.",
      json{{"sql", property("string", "Das schreibende Statement.")}}, {"sql"});
}

json mandanten_definition(const std::vector<Mandant>& mandanten) {
  return definition("jtl_mandanten_auflisten",
                    "Nennt die angebundenen JTL-Datenbanken mit Namen, Datenbank und Zustand. "
                    "Rufe das auf, bevor du einen Mandantennamen verwendest — die Namen vergibt "
                    "der Kunde und lassen sich nicht erraten. Angebunden sind derzeit: " +
                        mandant_names(mandanten) + ".",
                    json::object(), {});
}

} // namespace

const std::string& sql_rules_text() {
  static const std::string text =
      "\n\nRegeln (werden serverseitig erzwungen):\n"
      "• Genau EIN Statement pro Aufruf — mehrere durch Semikolon getrennte Anweisungen werden "
      "abgewiesen.\n"
      "• Kein DDL (CREATE, ALTER, DROP, TRUNCATE) und keine Systemprozeduren.\n"
      "• Dialekt ist Microsoft SQL Server (T-SQL): 'SELECT TOP 10 …', nicht 'LIMIT 10'.";
  return text;
}

json add_mandant_property(json def, const std::vector<Mandant>& mandanten) {
  if (mandanten.size() < 2) {
    return def;
  }
  const Mandant* const by_default = default_mandant(mandanten);
  const std::string default_name = by_default != nullptr ? by_default->name() : "—";
  def["inputSchema"]["properties"]["mandant"] = property(
      "string", fmt::format("Welche Firma gemeint ist. Verfügbar: {}. Ohne Angabe gilt „{}\". "
                            "Rate nie einen Namen — bei Unsicherheit erst "
                            "jtl_mandanten_auflisten aufrufen.",
                            mandant_names(mandanten), default_name));
  return def;
}

std::vector<json> tool_definitions(bool allow_writes, const std::vector<Mandant>& mandanten) {
  std::vector<json> tools;
  if (mandanten.size() >= 2) {
    tools.push_back(mandanten_definition(mandanten));
  }
  std::vector<json> base{list_tables_definition(), describe_table_definition(), query_definition()};
  if (allow_writes) {
    base.push_back(write_definition());
  }
  for (auto& def : base) {
    tools.push_back(add_mandant_property(std::move(def), mandanten));
  }
  return tools;
}
