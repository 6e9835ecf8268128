// The strict readers of config.json and ZelvoConnect's file, completion and the credential test.
#include "core/config.hpp"
#include "core/settings_file_reader.hpp"
#include "platform/protect.hpp"
#include "tests/support/temp_home.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// GoogleTest uses a PrintTo overload when it shows a failed comparison. This one puts every text
// in quotes, so leading and trailing blanks in the cases stay visible. It prints the password too.
void PrintTo(const MssqlConfig& m, std::ostream* os) {
  *os << "{host='" << m.host << "' port=" << m.port << " database='" << m.database << "' username='"
      << m.username << "' password='" << m.password << "' instance='" << m.instance << "'}";
}

// Each connection's MssqlConfig goes through the overload above, so a mismatch in k_accepted shows
// the whole record. Bools print as 0 or 1 because the stream has no boolalpha.
void PrintTo(const OwnFile& f, std::ostream* os) {
  *os << "{connections=[";
  for (const auto& c : f.connections) {
    *os << "{name='" << c.name << "' mssql=";
    PrintTo(c.mssql, os);
    *os << "}";
  }
  *os << "] mssql=";
  PrintTo(f.mssql, os);
  *os << " api_base_url='" << f.api_base_url << "' allow_writes=" << f.allow_writes
      << " audit_log=" << f.audit_log << " cloud_access=" << f.cloud_access << "}";
}

namespace {

// Arguments follow field order: host, port, database, username, password, instance. Omitted texts
// stay empty, so mssql("srv", 1433) sets only host and port.
MssqlConfig mssql(std::string host, uint16_t port, std::string database = "",
                  std::string username = "", std::string password = "", std::string instance = "") {
  return MssqlConfig{host, port, database, username, password, instance};
}

// The captureless lambdas in the cases convert to this function pointer. Each one changes only the
// fields that differ from a default OwnFile.
OwnFile own_with(void (*change)(OwnFile&)) {
  OwnFile f;
  change(f);
  return f;
}

// One input text and the exact OwnFile that parse_own_file must return for it.
struct AcceptCase {
  const char* name;
  std::string text;
  OwnFile expected;
};

// An absent mssql object keeps port 0, while a present one without a port gets 1433. A record may
// also be an array whose elements fill its fields in declaration order. A shorter array leaves the
// rest at the same defaults as a missing key, so [] gives port 1433.
const AcceptCase k_accepted[] = {
    {"empty object is the absent file", "{}", OwnFile{}},
    {"white space after the value", "{} \r\n\t", OwnFile{}},
    {"one switch leaves the others", R"({"allow_writes": false})",
     own_with([](OwnFile& f) { f.allow_writes = false; })},
    // unknown keys are skipped whatever they hold, and may repeat
    {"unknown keys", R"({"x": null, "x": [1, {"a": {}}], "audit_log": false, "x": "y"})",
     own_with([](OwnFile& f) { f.audit_log = false; })},
    {"other capitals are another key", R"({"Audit_Log": false, "CLOUD_ACCESS": true})", OwnFile{}},
    // a present object without `port` means 1433; the absent object stays 0
    {"mssql with host only", R"({"mssql": {"host": "srv"}})",
     own_with([](OwnFile& f) { f.mssql = mssql("srv", 1433); })},
    {"port 0 stays 0", R"({"mssql": {"port": 0, "database": "   "}})",
     own_with([](OwnFile& f) { f.mssql = mssql("", 0, "   "); })},
    {"minus zero is the integer 0", R"({"mssql": {"port": -0}})",
     own_with([](OwnFile& f) { f.mssql = mssql("", 0); })},
    {"texts keep their spaces", R"({"mssql": {"host": "  srv  ", "username": " sa"}})",
     own_with([](OwnFile& f) { f.mssql = mssql("  srv  ", 1433, "", " sa"); })},
    {"mssql as array", R"({"mssql": ["srv", 1500]})",
     own_with([](OwnFile& f) { f.mssql = mssql("srv", 1500); })},
    {"mssql as full array", R"({"mssql": ["h", 65535, "db", "u", "p", "i"]})",
     own_with([](OwnFile& f) { f.mssql = mssql("h", 65535, "db", "u", "p", "i"); })},
    {"empty array takes the defaults", R"({"mssql": []})",
     own_with([](OwnFile& f) { f.mssql = mssql("", 1433); })},
    {"connections in file order",
     R"({"connections": [{"name": "A", "mssql": {"host": "a"}}, {"name": "B"}, ["C", ["c", 1]]]})",
     own_with([](OwnFile& f) {
       // B has no mssql object, so it stays the default MssqlConfig with port 0, unlike A's
       // present object, which gets 1433. C is written as the array [name, mssql].
       f.connections = {{"A", mssql("a", 1433)}, {"B", MssqlConfig{}}, {"C", mssql("c", 1)}};
     })},
    {"whole file as array", R"([[], {"host": "h"}, "https://x.example/api", false, false, true])",
     own_with([](OwnFile& f) {
       // The positions map as follows: [] is connections, the object is mssql, then api_base_url,
       // followed by the switches allow_writes, audit_log and cloud_access in that order.
       f.mssql = mssql("h", 1433);
       f.api_base_url = "https://x.example/api";
       f.allow_writes = false;
       f.audit_log = false;
       f.cloud_access = true;
     })},
    {"escapes and non-ASCII", R"({"mssql": {"password": "a\"b\\c\u00e4ö😀"}})",
     own_with([](OwnFile& f) { f.mssql.port = 1433, f.mssql.password = "a\"b\\cäö😀"; })},
    {"plain password that looks nearly protected", R"({"mssql": {"password": "enc:v2:abc"}})",
     own_with([](OwnFile& f) { f.mssql.port = 1433, f.mssql.password = "enc:v2:abc"; })},
};

TEST(OwnFileReader, ReadsWhatTheFormatAllows) {
  TempHome home;
  for (const auto& c : k_accepted) {
    SCOPED_TRACE(c.name);
    const auto own = parse_own_file(c.text);
    ASSERT_TRUE(own.has_value()) << own.error();
    // The whole record is compared through OwnFile's operator==. On a mismatch, the PrintTo
    // overloads above show both sides.
    EXPECT_EQ(*own, c.expected);
  }
}

// One input text and the exact message that parse_own_file must return for it.
struct RejectCase {
  const char* name;
  std::string text;
  std::string error;
};

const RejectCase k_rejected[] = {
    // ports: only JSON integers 0..65535, even inside one entry of `connections`
    {"port as string", R"({"connections": [{"mssql": {"port": "1433"}}]})",
     R"(invalid type: string "1433", expected u16 at line 1 column 42)"},
    {"negative port", R"({"mssql": {"port": -1}})",
     "invalid value: integer `-1`, expected u16 at line 1 column 21"},
    {"port too large", R"({"mssql": {"port": 65536}})",
     "invalid value: integer `65536`, expected u16 at line 1 column 24"},
    {"port as fraction", R"({"mssql": {"port": 1433.5}})",
     "invalid type: floating point `1433.5`, expected u16 at line 1 column 25"},
    {"port in exponent form", R"({"mssql": {"port": 1e3}})",
     "invalid type: floating point `1e3`, expected u16 at line 1 column 22"},
    {"port at the end of an array", R"({"mssql": ["h", true]})",
     "invalid type: boolean `true`, expected u16 at line 1 column 20"},
    // null is never "absent"
    {"switch null", R"({"allow_writes": null})",
     "invalid type: null, expected a boolean at line 1 column 21"},
    {"text null", R"({"api_base_url": null})",
     "invalid type: null, expected a string at line 1 column 21"},
    {"connections null", R"({"connections": null})",
     "invalid type: null, expected a sequence at line 1 column 20"},
    {"mssql null", R"({"mssql": null})",
     "invalid type: null, expected struct MssqlConfig at line 1 column 14"},
    {"switch as string", R"({"cloud_access": "true"})",
     R"(invalid type: string "true", expected a boolean at line 1 column 23)"},
    {"switch as number", R"({"audit_log": 1})",
     "invalid type: integer `1`, expected a boolean at line 1 column 15"},
    {"text as number", R"({"mssql": {"host": 5}})",
     "invalid type: integer `5`, expected a string at line 1 column 20"},
    {"text as object", R"({"connections": [{"name": {}}]})",
     "invalid type: map, expected a string at line 1 column 27"},
    {"connections as object", R"({"connections": {}})",
     "invalid type: map, expected a sequence at line 1 column 17"},
    {"entry as string", R"({"connections": ["A"]})",
     R"(invalid type: string "A", expected struct ConnectionFile at line 1 column 20)"},
    {"mssql as string", R"({"mssql": "srv"})",
     R"(invalid type: string "srv", expected struct MssqlConfig at line 1 column 15)"},
    {"top level not a record", "5",
     "invalid type: integer `5`, expected struct OwnFile at line 1 column 1"},
    {"duplicate switch", R"({"audit_log": true, "audit_log": true})",
     "duplicate field `audit_log` at line 1 column 31"},
    {"duplicate inside an entry", R"({"connections": [{"name": "a", "name": "b"}]})",
     "duplicate field `name` at line 1 column 37"},
    // the full length is named, also when the extra elements are containers
    {"array record too long", R"({"mssql": ["h", 1, "d", "u", "p", "i", "x", [1]]})",
     "invalid length 8, expected fewer elements in array at line 1 column 48"},
    {"entry array too long", R"({"connections": [["n", {}, 3]]})",
     "invalid length 3, expected fewer elements in array at line 1 column 29"},
    // syntax
    {"empty text", "", "EOF while parsing a value at line 1 column 0"},
    {"white space only", " \n ", "EOF while parsing a value at line 2 column 1"},
    {"byte order mark", "\xEF\xBB\xBF{}", "unexpected byte order mark (U+FEFF) at line 1 column 1"},
    {"text after the object", "{} x", "trailing characters at line 1 column 4"},
    {"second object", "{}{}", "trailing characters at line 1 column 3"},
    // nlohmann stops at a NUL byte as if the text ended there
    {"NUL after the object", std::string("{} \0 x", 6), "trailing characters at line 1 column 4"},
    {"NUL for a value", std::string("{\"a\": \0}", 8), "expected value at line 1 column 7"},
    {"NUL in a string", std::string("{\"a\0\": 1}", 9),
     "invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at line 1 "
     "column 4"},
    {"trailing comma in object", R"({"audit_log": true,})", "trailing comma at line 1 column 20"},
    {"trailing comma in array", R"({"connections": [{},]})", "trailing comma at line 1 column 21"},
    {"comment", "{// no\n}", "key must be a string at line 1 column 2"},
    {"single quotes", "{'a': 1}", "key must be a string at line 1 column 2"},
    {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
    {"missing comma", R"({"a": 1 "b": 2})", "expected `,` or `}` at line 1 column 11"},
    {"missing comma in array", R"({"x": [1 2]})", "expected `,` or `]` at line 1 column 10"},
    {"unclosed object", R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
    {"unclosed array", R"({"a": [1)", "EOF while parsing a list at line 1 column 8"},
    {"unclosed string", R"({"a)", "EOF while parsing a string at line 1 column 3"},
    {"bare word", R"({"a": yes})", "expected value at line 1 column 7"},
    {"position on a later line", "{\n  \"mssql\": {\n    \"port\": \"1\"\n  }\n}",
     R"(invalid type: string "1", expected u16 at line 3 column 15)"},
    {"control character", "{\"a\": \"x\ty\"}",
     "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 "
     "column 9"},
    {"number beyond double", R"({"x": 1e999})", "number out of range at line 1 column 11"},
    {"deep nesting of objects",
     [] {
       // Each level adds the six bytes {"x": , so level i starts at column 6i+1. The refusal at
       // column 769 = 6*128+1 is the brace opening the 129th object. The skipped-array case
       // agrees: the outer brace plus 128 brackets ends at column 134.
       std::string deep;
       for (int i = 0; i < 200; ++i) {
         deep += "{\"x\": ";
       }
       return deep;
     }(),
     "recursion limit exceeded at line 1 column 769"},
    {"deep nesting in a skipped value", "{\"x\": " + std::string(200, '[') + "}",
     "recursion limit exceeded at line 1 column 134"},
};

// The full message text is compared, so a change in wording or in how lines and columns are
// counted breaks these cases.
TEST(OwnFileReader, RefusesEverythingElseWithPlaceAndCause) {
  for (const auto& c : k_rejected) {
    SCOPED_TRACE(c.name);
    const auto own = parse_own_file(c.text);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error(), c.error);
  }
}

TEST(OwnFileReader, OneBadValueDiscardsTheWholeFile) {
  // A good first entry must not be returned with a default standing in for the bad port.
  const auto own = parse_own_file(R"({"connections": [{"name": "A", "mssql": {"host": "a"}},
                                                      {"name": "B", "mssql": {"port": 70000}}]})");
  // Port 70000 lies above 65535, so the parse fails as a whole, and the well-formed entry A is not
  // returned on its own.
  EXPECT_FALSE(own.has_value());
}

// 100 nested brackets stay under the depth that the 200 above exceed. The reader must still
// continue past them to read the known key that follows.
TEST(OwnFileReader, ShallowNestingInSkippedValuesIsFine) {
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  const auto own = parse_own_file("{\"x\": " + nested + ", \"cloud_access\": true}");
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_TRUE(own->cloud_access);
}

TEST(OwnFileReader, SyntaxErrorsDoNotQuoteTheText) {
  // The description goes to stderr; a broken escape inside a password must not show it.
  const char* broken[] = {R"({"mssql": {"password": "Geheim\qwert"}})",
                          "{\"mssql\": {\"password\": \"Geheim\nqwert\"}}",
                          R"({"mssql": {"password": "Geheim\u12"}})",
                          "{\"mssql\": {\"password\": \"Geheim\xff\"}}"};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    const auto own = parse_own_file(text);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().find("Geheim"), std::string::npos) << own.error();
    EXPECT_NE(own.error().find(" at line "), std::string::npos) << own.error();
  }
}

// The sealed text is pasted into the JSON without escaping, so it must be valid string content as
// it stands. The quote and the umlaut check that opening returns the exact bytes, both at the top
// level and inside a connection. The plain third entry shows that protected and plain values can
// mix in one file.
TEST(OwnFileReader, ProtectedPasswordsReadAsPlain) {
  TempHome home;
  const auto sealed = platform::protect_secret("pa\"ss wört");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  const std::string text = R"({"mssql": {"password": ")" + *sealed +
                           R"("}, "connections": [{"mssql": {"password": ")" + *sealed +
                           R"("}}, {"mssql": {"password": "plain"}}]})";
  const auto own = parse_own_file(text);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->mssql.password, "pa\"ss wört");
  ASSERT_EQ(own->connections.size(), 2u);
  EXPECT_EQ(own->connections[0].mssql.password, "pa\"ss wört");
  EXPECT_EQ(own->connections[1].mssql.password, "plain");
}

TEST(OwnFileReader, ProtectedPasswordThatDoesNotOpenReadsEmpty) {
  TempHome home;
  const auto sealed = platform::protect_secret("secret");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  std::string damaged = *sealed;
  // One character near the end is swapped between A and B. The value keeps its protected form but
  // no longer opens, and the reader yields an empty password instead of failing the file.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  const auto own = parse_own_file(R"({"mssql": {"password": ")" + damaged + R"("}})");
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->mssql.password, ""); // never the ciphertext as a password
}

// A value in the protected form, read in a fresh temporary home, gives an empty password. The
// reader creates nothing under .local while doing so.
TEST(OwnFileReader, ReadingCreatesNoKey) {
  TempHome home;
  const auto own = parse_own_file(
      R"({"mssql": {"password": "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})");
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->mssql.password, "");
  EXPECT_FALSE(std::filesystem::exists(home.root() / ".local"));
}

// This second format uses flat mssql_* keys and skips unknown ones such as "other". A missing port
// becomes 1433, and a protected-looking password is kept as written rather than opened.
TEST(ZelvoConnectReader, ReadsItsKeysWithPort1433WhenAbsent) {
  const auto file = parse_zelvo_connect_file(
      R"({"mssql_host": "srv", "mssql_username": "sa", "mssql_password": "enc:v1:x", "other": 1})");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->mssql_host, "srv");
  EXPECT_EQ(file->mssql_port, 1433);
  EXPECT_EQ(file->mssql_username, "sa");
  EXPECT_EQ(file->mssql_password, "enc:v1:x"); // ZelvoConnect's passwords are always plain

  // The array form fills fields by position, like the own file's. Here port 0 stays 0 because it
  // is given explicitly.
  const auto array = parse_zelvo_connect_file(R"(["h", 0, "d", "u", "p", "i"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, (ZelvoConnectFile{"h", 0, "d", "u", "p", "i"}));
}

// The same refusals as for the own file, with the same message shape: a wrong type, a duplicate
// key, a top level that is not a record, and an array with too many elements.
TEST(ZelvoConnectReader, IsAsStrictAsTheOwnFile) {
  const RejectCase cases[] = {
      {"port as string", R"({"mssql_port": "1433"})",
       R"(invalid type: string "1433", expected u16 at line 1 column 21)"},
      {"duplicate", R"({"mssql_host": "a", "mssql_host": "b"})",
       "duplicate field `mssql_host` at line 1 column 32"},
      {"not a record", "null",
       "invalid type: null, expected struct ZelvoConnectFile at line 1 column 4"},
      {"too long", R"(["h", 1, "d", "u", "p", "i", "x"])",
       "invalid length 7, expected fewer elements in array at line 1 column 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = parse_zelvo_connect_file(c.text);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), c.error);
  }
}

TEST(MssqlSettings, CompletionFillsOnlyPortAndDatabase) {
  struct Case {
    const char* name;
    MssqlConfig in, out;
  };
  // apply_defaults sets the port to 1433 only when it is 0. It sets the database name only when
  // the database is empty or consists solely of Unicode white space. Host, user, password and
  // instance are kept byte for byte, spaces included.
  const Case cases[] = {
      {"all blank", MssqlConfig{}, mssql("", 1433, "eazybusiness")},
      {"blank database of spaces", mssql(" h ", 0, "   "), mssql(" h ", 1433, "eazybusiness")},
      {"Unicode blank database", mssql("", 5, "\u00A0\u3000"), mssql("", 5, "eazybusiness")},
      {"given values stay", mssql(" h", 1500, " db ", " u ", " p ", " "),
       mssql(" h", 1500, " db ", " u ", " p ", " ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_defaults(c.in), c.out);
    // Applying the defaults a second time changes nothing, so completing an already complete
    // record is harmless.
    EXPECT_EQ(apply_defaults(apply_defaults(c.in)), c.out);
  }
}

// A host and a username are both needed, and neither may be blank after Unicode trimming, so "   "
// and U+2003 fail. The port and the password play no part.
TEST(MssqlSettings, CredentialsNeedHostAndUser) {
  EXPECT_TRUE(has_credentials(mssql(" srv ", 0, "", "sa")));
  EXPECT_TRUE(has_credentials(mssql("srv", 0, "", "sa", ""))); // the password plays no part
  EXPECT_FALSE(has_credentials(mssql("   ", 1433, "", "sa")));
  EXPECT_FALSE(has_credentials(mssql("srv", 1433, "", "\u2003")));
  // any_credentials needs at least one connection that has both on its own. A username in a and a
  // host in b do not add up.
  EXPECT_FALSE(any_credentials({{"a", mssql("", 1433, "", "sa")}, {"b", mssql("h", 1433)}}));
  EXPECT_TRUE(any_credentials({{"a", mssql("", 1433)}, {"b", mssql("h", 1433, "", "u")}}));
}

} // namespace
