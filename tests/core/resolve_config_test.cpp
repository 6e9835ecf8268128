// Configuration resolution: own file, ZelvoConnect's file and the ZELVOAI_ variables, each test in
// a fresh HOME.
#include "core/config.hpp"
#include "core/environment.hpp"
#include "core/settings_paths.hpp"
#include "platform/protect.hpp"
#include "tests/support/temp_home.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Fixture for resolve_config. Each test gets its own TempHome, so files written and variables set
// in one test cannot reach another. The helpers write the two settings files and set variables
// only inside that home.
class ResolveConfigTest : public testing::Test {
protected:
  TempHome m_home;

  // Same location that zelvo_connect_path() must return. FileLocationsFollowTheRoamingFolder
  // checks this, so the tests write the second file exactly where resolution reads it.
  fs::path zelvo_connect_file() const { return m_home.config_home() / "ZelvoConnect/config.json"; }
  void write_own(const std::string& text) const { m_home.write_file(m_home.config_file(), text); }
  void write_zelvo_connect(const std::string& text) const {
    m_home.write_file(zelvo_connect_file(), text);
  }
  void set(const char* name, const std::string& value) { m_home.set_env(name, value); }

  // Resolves and returns what went to stderr meanwhile.
  std::string resolve(Config& config) {
    // Capture starts before resolve_config and ends after it, so the returned text holds only what
    // this one call printed. Tests compare it with "" to prove that a run reported nothing.
    CaptureStderr();
    config = resolve_config();
    return GetCapturedStderr();
  }
};

// Expected values in MssqlConfig field order: host, port, database, username, password, instance.
// Tests always spell out 1433 and "eazybusiness", because resolution fills these in wherever no
// port or database is given.
MssqlConfig mssql(std::string host, uint16_t port, std::string database, std::string username = "",
                  std::string password = "", std::string instance = "") {
  return MssqlConfig{host, port, database, username, password, instance};
}

// With no files and no variables, resolution prints nothing and still yields exactly one
// connection. That connection has a blank host. No username or password exists anywhere, so
// any_credentials is false.
TEST_F(ResolveConfigTest, NothingConfiguredGivesOneBlankStandardConnection) {
  Config config;
  EXPECT_EQ(resolve(config), "");
  ASSERT_EQ(config.connections.size(), 1u);
  EXPECT_EQ(config.connections[0].name, "Standard");
  EXPECT_EQ(config.connections[0].mssql, mssql("", 1433, "eazybusiness"));
  EXPECT_EQ(config.source, "eigene Konfiguration");
  EXPECT_EQ(config.api_base_url, k_default_api_base_url);
  EXPECT_TRUE(config.allow_writes);
  EXPECT_TRUE(config.audit_log);
  EXPECT_FALSE(config.cloud_access);
  EXPECT_FALSE(any_credentials(config.connections));
}

// List entries whose host is blank after trimming are dropped ("Lager" has only spaces). A name
// that is blank after trimming, U+00A0 included, becomes "Mandant N", counted among the kept
// entries only: the third entry is therefore "Mandant 2". Port 0 falls back to 1433, and the array
// form ["d", 1500] gives host and port. Once the list yields entries, the top-level "mssql" is not
// used.
TEST_F(ResolveConfigTest, ListEntriesWithoutHostAreDroppedAndNotCounted) {
  write_own(R"({"connections": [
      {"name": "", "mssql": {"host": "a", "username": "u"}},
      {"name": "Lager", "mssql": {"host": "  "}},
      {"name": " \u00A0", "mssql": {"host": " c ", "port": 0, "database": "db"}},
      {"name": "  Filiale Nord  ", "mssql": ["d", 1500]}],
    "mssql": {"host": "ignored"}, "allow_writes": false, "cloud_access": true})");
  Config config;
  EXPECT_EQ(resolve(config), "");
  ASSERT_EQ(config.connections.size(), 3u);
  EXPECT_EQ(config.connections[0].name, "Mandant 1");
  EXPECT_EQ(config.connections[0].mssql, mssql("a", 1433, "eazybusiness", "u"));
  EXPECT_EQ(config.connections[1].name, "Mandant 2");
  EXPECT_EQ(config.connections[1].mssql, mssql(" c ", 1433, "db")); // host keeps its spaces
  // The name is trimmed, while the host of the second entry is not.
  EXPECT_EQ(config.connections[2].name, "Filiale Nord");
  EXPECT_EQ(config.connections[2].mssql, mssql("d", 1500, "eazybusiness"));
  EXPECT_EQ(config.source, "eigene Konfiguration");
  EXPECT_FALSE(config.allow_writes);
  EXPECT_TRUE(config.audit_log);
  EXPECT_TRUE(config.cloud_access);
  EXPECT_TRUE(any_credentials(config.connections));
}

// The list's only entry has an empty host, so it yields nothing and the top-level "mssql" becomes
// the "Standard" connection. That connection names a server, so the second file is never opened.
// Reading its "broken" text would print an unreadable-file line, and the empty capture shows that
// none was printed.
TEST_F(ResolveConfigTest, OwnSingleConnectionWinsAndZelvoConnectIsNotRead) {
  write_own(R"({"connections": [{"name": "x", "mssql": {"host": ""}}],
                "mssql": {"host": "srv", "username": "sa", "password": "pw"}})");
  write_zelvo_connect("broken"); // would print a line if it were read
  Config config;
  EXPECT_EQ(resolve(config), "");
  ASSERT_EQ(config.connections.size(), 1u);
  EXPECT_EQ(config.connections[0].name, "Standard");
  EXPECT_EQ(config.connections[0].mssql, mssql("srv", 1433, "eazybusiness", "sa", "pw"));
  EXPECT_EQ(config.source, "eigene Konfiguration");
}

// The own file names no host, so the second file's mssql_* keys replace the whole connection,
// including the own username. Port and database are absent there and still come out as 1433 and
// "eazybusiness".
TEST_F(ResolveConfigTest, ZelvoConnectSuppliesTheConnectionWhenOursNamesNoServer) {
  write_own(R"({"mssql": {"username": "own-user"}, "audit_log": false})");
  write_zelvo_connect(R"({"mssql_host": "zc", "mssql_username": "zu",
                          "mssql_password": "enc:v1:AAAA", "mssql_instance": "SQLEXPRESS"})");
  Config config;
  EXPECT_EQ(resolve(config), "");
  ASSERT_EQ(config.connections.size(), 1u);
  EXPECT_EQ(config.connections[0].name, "Standard");
  // all six values replaced, the password taken as it is written there
  EXPECT_EQ(config.connections[0].mssql,
            mssql("zc", 1433, "eazybusiness", "zu", "enc:v1:AAAA", "SQLEXPRESS"));
  EXPECT_EQ(config.source, "ZelvoConnect");
  EXPECT_FALSE(config.audit_log); // switches still come from our file
}

// A host that is only a space counts as none, so the second file is ignored completely, its
// username included. The own database stays.
TEST_F(ResolveConfigTest, ZelvoConnectWithoutHostIsNotTakenOver) {
  write_own(R"({"mssql": {"database": "own"}})");
  write_zelvo_connect(R"({"mssql_host": " ", "mssql_username": "zu"})");
  Config config;
  resolve(config);
  EXPECT_EQ(config.connections[0].mssql, mssql("", 1433, "own"));
  EXPECT_EQ(config.source, "eigene Konfiguration");
}

// Variables apply only to connections[0]. Host and password keep their spaces. The username stays
// "ua" because ZELVOAI_MSSQL_USER is unset, and the second connection is left as the file gave it.
// A set host changes the source to "Umgebungsvariablen".
TEST_F(ResolveConfigTest, EnvironmentChangesOnlyTheFirstConnection) {
  write_own(R"({"connections": [{"name": "A", "mssql": {"host": "a", "username": "ua"}},
                                 {"name": "B", "mssql": {"host": "b", "username": "ub"}}]})");
  set("ZELVOAI_MSSQL_HOST", " envhost ");
  set("ZELVOAI_MSSQL_DATABASE", "envdb");
  set("ZELVOAI_MSSQL_PASSWORD", "  pw  ");
  set("ZELVOAI_MSSQL_INSTANCE", "INST");
  Config config;
  resolve(config);
  ASSERT_EQ(config.connections.size(), 2u);
  EXPECT_EQ(config.connections[0].name, "A");
  EXPECT_EQ(config.connections[0].mssql, mssql(" envhost ", 1433, "envdb", "ua", "  pw  ", "INST"));
  EXPECT_EQ(config.connections[1].mssql, mssql("b", 1433, "eazybusiness", "ub"));
  EXPECT_EQ(config.source, "Umgebungsvariablen");
}

// Only a non-blank host variable changes the source. Here just the username is replaced, so the
// source stays the own file.
TEST_F(ResolveConfigTest, VariablesOtherThanHostKeepTheSource) {
  write_own(R"({"connections": [{"name": "A", "mssql": {"host": "a", "username": "ua"}}]})");
  set("ZELVOAI_MSSQL_USER", "envuser");
  set("ZELVOAI_MSSQL_HOST", " \t "); // blank: not applied
  Config config;
  resolve(config);
  EXPECT_EQ(config.connections[0].mssql, mssql("a", 1433, "eazybusiness", "envuser"));
  EXPECT_EQ(config.source, "eigene Konfiguration");
}

// Without any files, the variables alone fill the default "Standard" connection.
TEST_F(ResolveConfigTest, EnvironmentAloneMakesAUsableStandardConnection) {
  set("ZELVOAI_MSSQL_HOST", "srv");
  set("ZELVOAI_MSSQL_USER", "sa");
  set("ZELVOAI_MSSQL_PASSWORD", "pw");
  Config config;
  resolve(config);
  ASSERT_EQ(config.connections.size(), 1u);
  EXPECT_EQ(config.connections[0].name, "Standard");
  EXPECT_EQ(config.connections[0].mssql, mssql("srv", 1433, "eazybusiness", "sa", "pw"));
  EXPECT_EQ(config.source, "Umgebungsvariablen");
  EXPECT_TRUE(any_credentials(config.connections));
}

// The port variable is accepted only as an optional single '+' followed by ASCII digits with a
// value from 0 to 65535. Leading zeros are allowed: "0080" gives 80. Spaces, '-', letters,
// full-width digits and overflow all leave the file's 1500. "0" is accepted and then replaced by
// 1433, just as port 0 in a file is.
TEST_F(ResolveConfigTest, PortFromTheEnvironmentOnlyInItsExactForm) {
  write_own(R"({"mssql": {"host": "h", "port": 1500}})");
  const std::pair<const char*, uint16_t> cases[] = {
      {"+01433", 1433},
      {"0080", 80},
      {"65535", 65535},
      {"0", 1433}, // 0 is completed afterwards
      {" 1433", 1500},
      {"1433 ", 1500},
      {"-1", 1500},
      {"14a3", 1500},
      {"65536", 1500},
      {"+", 1500},
      {"++1", 1500},
      {"１４３３", 1500}, // full-width digits are not ASCII
      {"99999999999999999999", 1500},
  };
  for (const auto& [value, port] : cases) {
    SCOPED_TRACE(value);
    set("ZELVOAI_MSSQL_PORT", value);
    Config config;
    resolve(config);
    EXPECT_EQ(config.connections[0].mssql.port, port);
  }
}

TEST_F(ResolveConfigTest, SwitchWordsAreWholeAndCaseBlind) {
  write_own(R"({"allow_writes": true, "audit_log": false})");
  // Every row expecting true matches the file's allow_writes true. These rows therefore show only
  // that such values do not turn writes off. Matching is on the whole value, so surrounding spaces
  // defeat "false".
  const std::pair<const char*, bool> cases[] = {
      {"FALSE", false}, {"Off", false},   {"0", false},     {"no", false}, {"ja", true},
      {"2", true},      {" false", true}, {"false ", true}, {"", true},
  };
  for (const auto& [value, writes] : cases) {
    SCOPED_TRACE(value);
    set("ZELVOAI_ALLOW_WRITES", value);
    Config config;
    resolve(config);
    EXPECT_EQ(config.allow_writes, writes);
  }
  set("ZELVOAI_AUDIT_LOG", "YES");
  set("ZELVOAI_CLOUD_ACCESS", "on");
  // "YES" overrides the file's audit_log false, so a variable beats the file for switches too.
  Config config;
  resolve(config);
  EXPECT_TRUE(config.audit_log);
  EXPECT_TRUE(config.cloud_access);
}

// Order is variable, then file, then default. Blank values at either level are skipped. A file
// value is used untrimmed. The same Config is reused, since each resolve replaces it entirely.
TEST_F(ResolveConfigTest, ApiBaseUrlFromEnvironmentThenFileThenDefault) {
  Config config;
  write_own(R"({"api_base_url": "   "})");
  set("ZELVOAI_API_BASE_URL", "  ");
  resolve(config);
  EXPECT_EQ(config.api_base_url, k_default_api_base_url);

  write_own(R"({"api_base_url": " https://file.example/api/ "})");
  // The variable still holds "  " at this point. It is blank, so the file's value wins.
  resolve(config);
  EXPECT_EQ(config.api_base_url, " https://file.example/api/ ");

  set("ZELVOAI_API_BASE_URL", "https://env.example/api");
  resolve(config);
  EXPECT_EQ(config.api_base_url, "https://env.example/api");
}

// A file that fails to parse gives exactly one stderr line naming its path and the parser's
// description. The whole file is then treated as absent. In the "one bad port" case, the valid
// first entry and allow_writes false are discarded as well, and the second file is consulted.
TEST_F(ResolveConfigTest, BrokenOwnFileIsReportedOnceAndIgnoredWhole) {
  struct Case {
    const char* name;
    std::string text;
    std::string description;
  };
  const Case cases[] = {
      {"zero bytes", "", "EOF while parsing a value at line 1 column 0"},
      {"syntax error", "{\"allow_writes\": false,",
       "EOF while parsing an object at line 1 column 23"},
      {"one bad port",
       R"({"allow_writes": false, "connections": [{"mssql": {"host": "a"}}, {"mssql": {"port": "1"}}]})",
       R"(invalid type: string "1", expected u16 at line 1 column 88)"},
  };
  // Written once, so it supplies host "zc" in every case where the own file is discarded.
  write_zelvo_connect(R"({"mssql_host": "zc"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_own(c.text);
    Config config;
    EXPECT_EQ(resolve(config), "[zelvoai-mcp] " + m_home.config_file().string() +
                                   " ist unlesbar: " + c.description + "\n");
    // as if the file did not exist: ZelvoConnect consulted, file switches not used
    ASSERT_EQ(config.connections.size(), 1u);
    EXPECT_EQ(config.connections[0].mssql.host, "zc");
    EXPECT_EQ(config.source, "ZelvoConnect");
    EXPECT_TRUE(config.allow_writes);
  }
}

TEST_F(ResolveConfigTest, BrokenZelvoConnectFileIsReportedToo) {
  // 70000 does not fit a 16-bit port, so this file is reported and dropped whole, its host
  // included. The result is a blank host and the own-file source.
  write_zelvo_connect(R"({"mssql_host": "zc", "mssql_port": 70000})");
  Config config;
  EXPECT_EQ(resolve(config), "[zelvoai-mcp] " + zelvo_connect_file().string() +
                                 " ist unlesbar: invalid value: integer `70000`, expected u16 at "
                                 "line 1 column 40\n");
  EXPECT_EQ(config.connections[0].mssql.host, "");
  EXPECT_EQ(config.source, "eigene Konfiguration");
}

// Bytes that are not UTF-8, or a directory at the file's path, make the file count as missing
// without any message. Parse errors, by contrast, are reported. Either way the second file then
// supplies the connection.
TEST_F(ResolveConfigTest, FilesThatCannotBeReadAsTextAreSilentlyAbsent) {
  write_zelvo_connect(R"({"mssql_host": "zc"})");
  Config config;
  write_own("{\"mssql\": {\"host\": \"\xff\"}}"); // not UTF-8
  EXPECT_EQ(resolve(config), "");
  EXPECT_EQ(config.source, "ZelvoConnect");

  fs::remove(m_home.config_file());
  fs::create_directories(m_home.config_file()); // a folder by that name
  EXPECT_EQ(resolve(config), "");
  EXPECT_EQ(config.source, "ZelvoConnect");
}

// A password sealed by platform::protect_secret and written into the file comes back from
// resolution in plain form.
TEST_F(ResolveConfigTest, ProtectedPasswordsArriveInPlainForm) {
  const auto sealed = platform::protect_secret("Wawi#2024");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  write_own(R"({"connections": [{"name": "A", "mssql": {"host": "a", "password": ")" + *sealed +
            R"("}}]})");
  Config config;
  resolve(config);
  EXPECT_EQ(config.connections[0].mssql.password, "Wawi#2024");
}

// By default both files live under the fixture home. XDG_CONFIG_HOME moves the own file under it,
// and resolution then reads from there. With neither XDG_CONFIG_HOME nor HOME set, both paths
// become relative to the current directory.
TEST_F(ResolveConfigTest, FileLocationsFollowTheRoamingFolder) {
  EXPECT_EQ(config_path(), m_home.config_file());
  EXPECT_EQ(settings_dir(), m_home.settings_dir());
  EXPECT_EQ(zelvo_connect_path(), zelvo_connect_file());

  set("XDG_CONFIG_HOME", (m_home.root() / "xdg").string());
  EXPECT_EQ(config_path(), m_home.root() / "xdg/Zelvo AI Bridge/config.json");
  m_home.write_file(m_home.root() / "xdg/Zelvo AI Bridge/config.json", R"({"cloud_access": true})");
  Config config;
  resolve(config);
  EXPECT_TRUE(config.cloud_access);

  m_home.set_env("XDG_CONFIG_HOME", std::nullopt);
  m_home.set_env("HOME", std::nullopt);
  EXPECT_EQ(config_path(), fs::path("./Zelvo AI Bridge/config.json"));
  EXPECT_EQ(zelvo_connect_path(), fs::path("./ZelvoConnect/config.json"));
}

// env_value returns the value unchanged when it is valid text containing something other than
// whitespace. Unicode spaces count as whitespace. Empty, whitespace-only, non-UTF-8 and unset
// values all give nullopt. env_flag needs the exact word, case aside: a trailing U+00A0 makes it
// unrecognized.
TEST(Environment, ValuesMustBeTextAndNotBlank) {
  TempHome home;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" x ", " x "}, // returned untrimmed
      {"\u00A0\u2003\t", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"ä", "ä"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    home.set_env("ZELVOAI_MSSQL_HOST", value);
    EXPECT_EQ(env_value("ZELVOAI_MSSQL_HOST"), expected);
  }
  home.set_env("ZELVOAI_MSSQL_HOST", std::nullopt);
  EXPECT_EQ(env_value("ZELVOAI_MSSQL_HOST"), std::nullopt);
  home.set_env("ZELVOAI_AUDIT_LOG", "TRUE");
  EXPECT_EQ(env_flag("ZELVOAI_AUDIT_LOG"), true);
  home.set_env("ZELVOAI_AUDIT_LOG", "tRuE\u00A0");
  EXPECT_EQ(env_flag("ZELVOAI_AUDIT_LOG"), std::nullopt);
}

} // namespace
