#include "mcp/mandant.hpp"

#include "common/json_writer.hpp"
#include "common/text.hpp"

#include <fmt/format.h>

namespace {

using nlohmann::json;

// Byte for byte, with only A..Z folded: "Müller" must not match "MÜLLER".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

} // namespace

const Mandant* default_mandant(const std::vector<Mandant>& mandanten) {
  for (const auto& m : mandanten) {
    if (m.usable()) {
      return &m;
    }
  }
  return nullptr;
}

std::vector<Mandant> build_mandanten(const Config& config) {
  std::vector<Mandant> mandanten;
  for (const auto& c : config.connections) {
    mandanten.push_back(Mandant{c, clone_mssql_config(c.mssql)});
  }
  return mandanten;
}

bool has_usable_mandant(const std::vector<Mandant>& mandanten) {
  return default_mandant(mandanten) != nullptr;
}

std::string mandant_names(const std::vector<Mandant>& mandanten) {
  std::string names;
  for (const auto& m : mandanten) {
    if (!names.empty()) {
      names += ", ";
    }
    names += m.name();
  }
  return names;
}

Result<const Mandant*> resolve_mandant(const std::vector<Mandant>& mandanten,
                                       const json& arguments) {
  std::string_view wanted;
  if (arguments.is_object()) {
    const auto it = arguments.find("mandant");
    if (it != arguments.end() && it->is_string()) {
      wanted = text::trim(it->get_ref<const std::string&>());
    }
  }
  if (wanted.empty()) {
    if (const Mandant* m = default_mandant(mandanten)) {
      return m;
    }
    return fail("Keine nutzbare Datenbankverbindung. Rufe jtl_mandanten_auflisten auf, um zu "
                "sehen, woran es liegt.");
  }
  for (const auto& m : mandanten) {
    if (same_name(wanted, text::trim(m.name()))) {
      if (!m.usable()) {
        return fail(fmt::format("Für „{}\" sind keine Zugangsdaten hinterlegt.", m.name()));
      }
      return &m;
    }
  }
  return fail(fmt::format("Es gibt keinen Mandanten „{}\". Verfügbar: {}. Rate nicht — rufe "
                          "jtl_mandanten_auflisten auf.",
                          wanted, mandant_names(mandanten)));
}

json mandant_status(const Mandant& mandant, const std::string* default_name) {
  const bool usable = mandant.usable();
  return json{{"name", mandant.name()},
              {"datenbank", mandant.connection.mssql.database},
              {"nutzbar", usable},
              {"standard", default_name != nullptr && *default_name == mandant.name()},
              {"hinweis", usable ? "" : "Keine Zugangsdaten hinterlegt."}};
}

std::string list_mandanten(const std::vector<Mandant>& mandanten) {
  const Mandant* def = default_mandant(mandanten);
  json list = json::array();
  for (const auto& m : mandanten) {
    list.push_back(mandant_status(m, def ? &def->name() : nullptr));
  }
  return json_writer::indented(json{{"mandanten", list}});
}
