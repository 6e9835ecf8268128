/*
 * Checks how the setup page's records are read and written. read_ui_config and read_ui_connection
 * turn a JSON value, in object or array form, into UiConfig or UiConnection, or into a single
 * error text. write_ui_config turns a UiConfig back into compact JSON. Each failure case starts
 * from a complete config or connection and changes one member with the helpers with and without,
 * so the text checked is the first problem found. The last test feeds written JSON back through
 * the reader.
 */
#include "setup/page_records.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using nlohmann::json;

// A complete connection in object form; tests change one member at a time.
json good_connection() {
  // Port 1433 lies inside u16 and instance is an empty string, so this object reads without error;
  // the port and key cases below rely on that.
  return json::parse(R"({"name":"Haupt","host":"sql1","port":1433,"database":"eazybusiness",
                         "username":"sa","password":"pw","instance":""})");
}

// All five members that read_ui_config requires are set, so removing any one yields a
// missing-field error naming it; audit_log and cloud_access differ from the defaults shown in
// WritesDeclarationOrderCompactWithEveryKey.
json good_config() {
  json cfg = json::object();
  cfg["connections"] = json::array({good_connection()});
  cfg["allow_writes"] = true;
  cfg["audit_log"] = false;
  cfg["cloud_access"] = true;
  cfg["source"] = "ZelvoConnect";
  return cfg;
}

// base arrives by value, so the caller's JSON is untouched and calls can be nested, as in the
// two-fault cases; assigning through the pointer replaces whatever stood there, a whole array
// included.
json with(json base, const json::json_pointer& where, json value) {
  base[where] = std::move(value);
  return base;
}

// Erases by exact key from a copy; a key that is not there leaves the object as it was.
json without(json base, std::string_view key) {
  base.erase(std::string(key));
  return base;
}

// The loops turn a successful read into an empty string before comparing, which is how the success
// rows match.
struct ReadCase {
  std::string_view name;
  json value;
  std::string_view error; // empty: the value is read
};

} // namespace

TEST(PageRecords, ReadsBothFormsAndKeepsTextsAsTyped) {
  json cfg = good_config();
  // Surrounding blanks survive the read, so texts are not trimmed.
  cfg["connections"][0]["host"] = "  sql1  ";
  // Port 0, the bottom of the u16 range, is accepted.
  cfg["connections"][0]["port"] = 0;
  cfg["extra"] = {{"whatever", 1}}; // an unknown key is skipped with its value
  auto read = read_ui_config(cfg);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->connections.size(), 1u);
  EXPECT_EQ(read->connections[0],
            (UiConnection{"Haupt", "  sql1  ", 0, "eazybusiness", "sa", "pw", ""}));
  EXPECT_TRUE(read->allow_writes);
  EXPECT_FALSE(read->audit_log);
  EXPECT_TRUE(read->cloud_access);
  EXPECT_EQ(read->source, "ZelvoConnect");

  // In array form the five elements follow the order connections, allow_writes, audit_log,
  // cloud_access, source, and each connection is a seven-element array in the order name, host,
  // port, database, username, password, instance.
  const json as_array = json::parse(
      R"([[["N","h",5,"d","u","p","i"]], false, true, false, ""])"); // connection as array too
  auto from_array = read_ui_config(as_array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->connections.at(0), (UiConnection{"N", "h", 5, "d", "u", "p", "i"}));
  EXPECT_FALSE(from_array->allow_writes);

  // An empty connections list reads as no connections rather than as an error.
  auto empty_list = read_ui_config(with(good_config(), "/connections"_json_pointer, json::array()));
  ASSERT_TRUE(empty_list) << empty_list.error();
  EXPECT_TRUE(empty_list->connections.empty());
}

TEST(PageRecords, ConfigFailuresNameTheFirstProblem) {
  const ReadCase cases[] = {
      {"empty object", json::object(), "missing field `connections`"},
      {"all but source", without(good_config(), "source"), "missing field `source`"},
      // the missing fields are reported in declaration order, not key order
      {"two missing", without(without(good_config(), "cloud_access"), "allow_writes"),
       "missing field `allow_writes`"},
      {"string", "x", "invalid type: string \"x\", expected struct UiConfig"},
      {"null", nullptr, "invalid type: null, expected struct UiConfig"},
      {"number", 5, "invalid type: integer `5`, expected struct UiConfig"},
      {"switch as text", with(good_config(), "/audit_log"_json_pointer, "yes"),
       "invalid type: string \"yes\", expected a boolean"},
      {"switch null", with(good_config(), "/allow_writes"_json_pointer, nullptr),
       "invalid type: null, expected a boolean"},
      {"connections as map", with(good_config(), "/connections"_json_pointer, json::object()),
       "invalid type: map, expected a sequence"},
      {"connection as text", with(good_config(), "/connections"_json_pointer, json::array({"x"})),
       "invalid type: string \"x\", expected struct UiConnection"},
      {"source as list", with(good_config(), "/source"_json_pointer, json::array()),
       "invalid type: sequence, expected a string"},
      // keys are visited in ascending order: allow_writes comes before connections
      {"key order",
       with(with(good_config(), "/connections"_json_pointer, 1), "/allow_writes"_json_pointer, 1),
       "invalid type: integer `1`, expected a boolean"},
      {"five in array", json::parse(R"([[], true, true, false, "x"])"), ""},
      {"six in array", json::parse(R"([[], true, true, false, "x", 1])"),
       "invalid length 6, expected fewer elements in array"},
      {"four in array", json::parse(R"([[], true, true, false])"),
       "invalid length 4, expected struct UiConfig with 5 elements"},
      // the elements are read before the length is judged
      {"six with a bad one", json::parse(R"([[], "x", true, false, "x", 1])"),
       "invalid type: string \"x\", expected a boolean"},
  };
  // SCOPED_TRACE tags a failing expectation with the row's name, since all rows share one
  // EXPECT_EQ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_ui_config(c.value);
    EXPECT_EQ(read ? std::string() : read.error(), c.error);
  }
}

// The exponent rows hold only a port, yet the error names the port's type, so a bad value is
// reported before the missing fields are.
TEST(PageRecords, ConnectionFailuresNameTheFirstProblem) {
  const auto port = "/port"_json_pointer;
  json renamed = without(good_connection(), "name");
  // The capitalised key is unknown and skipped, so name is then reported missing.
  renamed["Name"] = "Haupt"; // keys are compared exactly
  const ReadCase cases[] = {
      {"port 65535", with(good_connection(), port, 65535), ""},
      {"port 70000", with(good_connection(), port, 70000),
       "invalid value: integer `70000`, expected u16"},
      {"negative port", with(good_connection(), port, -1),
       "invalid value: integer `-1`, expected u16"},
      {"fractional port", with(good_connection(), port, 1.5),
       "invalid type: floating point `1.5`, expected u16"},
      {"port as text", with(good_connection(), port, "1433"),
       "invalid type: string \"1433\", expected u16"},
      {"port true", with(good_connection(), port, true),
       "invalid type: boolean `true`, expected u16"},
      // an exponent makes a floating-point number even when the value is whole
      {"port 1e3", json::parse(R"({"port":1e3})"),
       "invalid type: floating point `1000.0`, expected u16"},
      {"port 1e21", json::parse(R"({"port":1e21})"),
       "invalid type: floating point `1000000000000000000000.0`, expected u16"},
      {"port 0.0000001", json::parse(R"({"port":0.0000001})"),
       "invalid type: floating point `0.0000001`, expected u16"},
      {"name as number", with(good_connection(), "/name"_json_pointer, 5),
       "invalid type: integer `5`, expected a string"},
      {"password null", with(good_connection(), "/password"_json_pointer, nullptr),
       "invalid type: null, expected a string"},
      {"host as map", with(good_connection(), "/host"_json_pointer, json::object()),
       "invalid type: map, expected a string"},
      {"Name instead of name", renamed, "missing field `name`"},
      // "host" sorts before "port", so its fault is the one reported
      {"two faults", with(with(good_connection(), port, 1.5), "/host"_json_pointer, false),
       "invalid type: boolean `false`, expected a string"},
      // the found text is quoted with its escapes
      {"escaped text", "a\"b\\c\nd\te\x01'ä\u0085",
       "invalid type: string \"a\\\"b\\\\c\\nd\\te\\u{1}'ä\\u{85}\", expected struct UiConnection"},
      {"three in array", json::parse(R"(["a","b",1])"),
       "invalid length 3, expected struct UiConnection with 7 elements"},
      {"eight in array", json::parse(R"(["a","b",1,"d","u","p","i","x"])"),
       "invalid length 8, expected fewer elements in array"},
      {"bool", false, "invalid type: boolean `false`, expected struct UiConnection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_ui_connection(c.value);
    EXPECT_EQ(read ? std::string() : read.error(), c.error);
  }
}

TEST(PageRecords, WritesDeclarationOrderCompactWithEveryKey) {
  UiConfig cfg;
  // The texts hold a quote, a backslash, ä and a newline: the writer escapes the quote, backslash
  // and newline but leaves ä as raw UTF-8.
  cfg.connections = {UiConnection{"Haupt \"1\"", "sql\\1", 1433, "", "sa", "p\u00e4\n", ""},
                     UiConnection{"B", "", 0, "eazybusiness", "", "", "INST"}};
  // audit_log and cloud_access stay unset, so the expected text shows their defaults, true and
  // false.
  cfg.allow_writes = false;
  cfg.source = "eigene Konfiguration";
  EXPECT_EQ(write_ui_config(cfg),
            R"({"connections":[{"name":"Haupt \"1\"","host":"sql\\1","port":1433,"database":"",)"
            R"("username":"sa","password":"p)"
            "\u00e4"
            R"(\n","instance":""},{"name":"B","host":"","port":0,"database":"eazybusiness",)"
            R"("username":"","password":"","instance":"INST"}],"allow_writes":false,)"
            R"("audit_log":true,"cloud_access":false,"source":"eigene Konfiguration"})");
  // A default UiConfig still writes every key: an empty array, the three switch defaults and an
  // empty source.
  EXPECT_EQ(
      write_ui_config(UiConfig{}),
      R"({"connections":[],"allow_writes":true,"audit_log":true,"cloud_access":false,"source":""})");

  // what is written reads back as the same record
  auto again = read_ui_config(json::parse(write_ui_config(cfg)));
  ASSERT_TRUE(again) << again.error();
  // Equality of the whole record shows that escaping and the unset defaults survive the round
  // trip.
  EXPECT_EQ(*again, cfg);
}
