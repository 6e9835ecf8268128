/*
 * Checks how the tool catalogue and the choice of Mandant follow from a list of Mandant values.
 * Each Mandant is built from a host and username with the remaining fields taken from
 * apply_defaults. tool_definitions is checked for which tools appear and in what order, given the
 * write switch and the list length. It is also checked for the text of the mandant property and
 * for the exact compact JSON of one schema. resolve_mandant and list_mandanten are checked for
 * which entry counts as the default, how names match, and their error texts.
 */
#include "common/json_writer.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/mandant.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Only host and username are set; apply_defaults fills the rest, such as database "eazybusiness".
// In these tests a blank host or a blank username makes the Mandant unusable.
Mandant mandant(std::string name, std::string host, std::string user) {
  MssqlConfig s;
  s.host = std::move(host);
  s.username = std::move(user);
  s = apply_defaults(s);
  return Mandant{Connection{std::move(name), s}, s};
}

std::vector<std::string> names(const std::vector<json>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    out.push_back(t["name"]);
  }
  return out;
}

} // namespace

// The rfind with position 0 checks that the text begins with this header, as well as being exactly
// 303 bytes long.
TEST(Catalogue, RulesTextIsThe303ByteParagraph) {
  EXPECT_EQ(sql_rules_text().size(), 303u);
  EXPECT_EQ(sql_rules_text().rfind("\n\nRegeln (werden serverseitig erzwungen):\n", 0), 0u);
}

// jtl_write appears only when writes are allowed. The listing tool and the mandant property appear
// only when there is more than one Mandant. With a single Mandant, the first schema carries no
// "required" key.
TEST(Catalogue, ToolsFollowWritesAndMandantCount) {
  const std::vector<Mandant> one{mandant("Standard", "db", "sa")};
  const std::vector<Mandant> two{mandant("Haupt", "db", "sa"), mandant("Test", "", "")};
  using testing::ElementsAre;
  EXPECT_THAT(names(tool_definitions(true, two)),
              ElementsAre("jtl_mandanten_auflisten", "jtl_list_tables", "jtl_describe_table",
                          "jtl_query", "jtl_write"));
  EXPECT_THAT(
      names(tool_definitions(false, two)),
      ElementsAre("jtl_mandanten_auflisten", "jtl_list_tables", "jtl_describe_table", "jtl_query"));
  EXPECT_THAT(names(tool_definitions(true, one)),
              ElementsAre("jtl_list_tables", "jtl_describe_table", "jtl_query", "jtl_write"));
  const auto single = tool_definitions(false, one);
  EXPECT_THAT(names(single), ElementsAre("jtl_list_tables", "jtl_describe_table", "jtl_query"));
  for (const auto& t : single) {
    EXPECT_FALSE(t["inputSchema"]["properties"].contains("mandant")) << t["name"];
  }
  EXPECT_FALSE(single[0]["inputSchema"].contains("required"));
}

// The default is the first usable entry: "Haupt" lacks a host and "Test" lacks a user, so
// "Filiale" is named. tools[0] is the listing tool, which has no mandant property.
TEST(Catalogue, MandantPropertyNamesAllAndTheDefault) {
  const std::vector<Mandant> three{mandant("Haupt", "", "sa"), mandant("Filiale", "db", "sa"),
                                   mandant("Test", "db", "")};
  const auto tools = tool_definitions(true, three);
  EXPECT_THAT(tools[0]["description"].get<std::string>(),
              testing::EndsWith("Angebunden sind derzeit: Haupt, Filiale, Test."));
  EXPECT_FALSE(tools[0]["inputSchema"]["properties"].contains("mandant"));
  for (size_t i = 1; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["inputSchema"]["properties"]["mandant"]["description"],
              "Welche Firma gemeint ist. Verfügbar: Haupt, Filiale, Test. Ohne Angabe gilt "
              "„Filiale\". Rate nie einen Namen — bei Unsicherheit erst jtl_mandanten_auflisten "
              "aufrufen.");
  }
  // With no usable entry at all, the default is shown as "—".
  const std::vector<Mandant> unusable{mandant("A", "", ""), mandant("B", "", "")};
  EXPECT_THAT(
      tool_definitions(false, unusable)[1]["inputSchema"]["properties"]["mandant"]["description"]
          .get<std::string>(),
      testing::HasSubstr("Ohne Angabe gilt „—\"."));
}

// The compact writer orders keys bytewise: mandant, max_rows, sql, then required and type. With
// two Mandanten and no writes, tools[3] is jtl_query.
TEST(Catalogue, QuerySchemaIsWrittenInByteOrder) {
  const std::vector<Mandant> two{mandant("Haupt", "db", "sa"), mandant("Test", "db", "sa")};
  const auto tools = tool_definitions(false, two);
  EXPECT_EQ(json_writer::compact(tools[3]["inputSchema"]),
            R"({"properties":{"mandant":{"description":"Welche Firma gemeint ist. Verfügbar: )"
            R"(Haupt, Test. Ohne Angabe gilt „Haupt\". Rate nie einen Namen — bei Unsicherheit )"
            R"(erst jtl_mandanten_auflisten aufrufen.","type":"string"},"max_rows":)"
            R"({"description":"Höchstzahl der Zeilen (Standard 200, Maximum 1000).","type":)"
            R"("integer"},"sql":{"description":"Das SELECT-Statement.","type":"string"}},)"
            R"("required":["sql"],"type":"object"})");
}

// A missing, blank or non-string argument, or arguments that are not an object, select the first
// usable entry. Index 0 has no user, so that is index 1. A name is trimmed and matched with
// ASCII-only case folding. The first match decides even when it is unusable, so " haupt " fails on
// index 0. "Müller" misses "MÜLLER" because Ü is not folded.
TEST(Mandanten, ResolutionByNameOrDefault) {
  const std::vector<Mandant> list{mandant("Haupt", "db", ""), mandant("Haupt", "db", "sa"),
                                  mandant("MÜLLER", "db", "sa")};
  struct Case {
    const char* name;
    json args;
    std::string expect; // index of the chosen Mandant, or the failure text
  };
  const Case cases[] = {
      {"no argument takes the first usable", json::object(), "1"},
      {"blank argument as if missing", json{{"mandant", " \t"}}, "1"},
      {"number as if missing", json{{"mandant", 5}}, "1"},
      {"null as if missing", json{{"mandant", nullptr}}, "1"},
      {"not an object", json::array(), "1"},
      {"first match decides", json{{"mandant", " haupt "}},
       "Für „Haupt\" sind keine Zugangsdaten hinterlegt."},
      {"non-ASCII letters keep their case", json{{"mandant", "Müller"}},
       "Es gibt keinen Mandanten „Müller\". Verfügbar: Haupt, Haupt, MÜLLER. Rate nicht — rufe "
       "jtl_mandanten_auflisten auf."},
      {"ASCII letters fold", json{{"mandant", "mÜller"}}, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = resolve_mandant(list, c.args);
    // resolve_mandant yields a pointer into the list, so subtracting data() gives the index.
    EXPECT_EQ(r ? std::to_string(*r - list.data()) : r.error(), c.expect);
  }
  EXPECT_EQ(resolve_mandant({mandant("A", "", "")}, json::object()).error(),
            "Keine nutzbare Datenbankverbindung. Rufe jtl_mandanten_auflisten auf, um zu sehen, "
            "woran es liegt.");
}

// Keys are printed sorted. "standard" is true for every entry carrying the default's name, so both
// "Haupt" entries are marked, although only the second is usable. "Test" has a blank host and
// shows the same hint.
TEST(Mandanten, ListingShowsStateAndDefaultByName) {
  const std::vector<Mandant> list{mandant("Haupt", "db", ""), mandant("Haupt", "db", "sa"),
                                  mandant("Test", " ", "sa")};
  EXPECT_EQ(list_mandanten(list), R"({
  "mandanten": [
    {
      "datenbank": "eazybusiness",
      "hinweis": "Keine Zugangsdaten hinterlegt.",
      "name": "Haupt",
      "nutzbar": false,
      "standard": true
    },
    {
      "datenbank": "eazybusiness",
      "hinweis": "",
      "name": "Haupt",
      "nutzbar": true,
      "standard": true
    },
    {
      "datenbank": "eazybusiness",
      "hinweis": "Keine Zugangsdaten hinterlegt.",
      "name": "Test",
      "nutzbar": false,
      "standard": false
    }
  ]
})");
}
