// The process's own freetds.conf: private, written once, only ever appended to, and no configured
// host or instance text can add lines of its own.
#include "mcp/mssql_conf.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

using testing::HasSubstr;

// Masks to the permission bits, so the file type bits in st_mode do not disturb the octal
// comparisons.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// ensure() creates the file once: a second call returns the same path. The file is mode 0600 and
// its directory 0700. FREETDSCONF names the file, and the global section fixes the TDS version,
// requires encryption and raises the text size.
TEST(FreetdsConf, IsPrivateRequiresEncryptionAndIsNamedByTheEnvironment) {
  const auto path = freetds_conf::ensure();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(freetds_conf::ensure().value(), *path); // once per process
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  // Asserting first matters because constructing a std::string from a null pointer is undefined.
  ASSERT_NE(std::getenv("FREETDSCONF"), nullptr);
  EXPECT_EQ(std::string(std::getenv("FREETDSCONF")), path->string());
  EXPECT_THAT(read_file(*path), testing::StartsWith("[global]\n"
                                                    "\ttds version = 7.4\n"
                                                    "\tencryption = require\n"
                                                    "\ttext size = 2147483647\n"));
}

// Only a non-empty value of at most 200 characters passes. It must have no line break, tab,
// doubled, leading or trailing space, ';' or '#'. Non-ASCII letters and single inner spaces are
// fine.
TEST(FreetdsConf, CarriesOnlyValuesItsReaderGivesBackUnchanged) {
  struct ValueCase {
    std::string value;
    bool carried;
  } const cases[] = {
      {"SQLEXPRESS", true},
      {"JTL WAWI", true},
      {"srv-01.firma.de", true},
      {"Überall", true},
      {"", false},
      {"a\nencryption = off", false}, // a line of its own
      {"a\rb", false},
      {"a\tb", false}, // folded into a space
      {"a  b", false}, // folded into one space
      {" a", false},   // trimmed
      {"a ", false},
      {"a;b", false}, // comment
      {"a#b", false},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false}, // the rest would be read as a line of its own
  };
  for (const auto& c : cases) {
    // Truncated to 30 characters so the 200- and 201-character values keep the trace readable.
    SCOPED_TRACE(c.value.substr(0, 30));
    EXPECT_EQ(freetds_conf::carries_unchanged(c.value), c.carried);
  }
}

// section_for names a section per host, port and instance. The same triple gets the same name, and
// a different port or a missing instance gets a new one. The section is appended to the file
// created by ensure().
TEST(FreetdsConf, SectionsAreAppendedOnceAndReused) {
  const auto path = freetds_conf::ensure();
  ASSERT_TRUE(path) << path.error();
  const auto first = freetds_conf::section_for("10.0.0.5", 1433, "ERSTE");
  const auto again = freetds_conf::section_for("10.0.0.5", 1433, "ERSTE");
  const auto other = freetds_conf::section_for("10.0.0.5", 1434, "ERSTE");
  const auto plain = freetds_conf::section_for("10.0.0.5", 1433, "");
  ASSERT_TRUE(first && again && other && plain);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
  EXPECT_NE(*first, *plain);
  const std::string before = read_file(*path);
  EXPECT_THAT(before, HasSubstr("[" + *first +
                                "]\n\thost = 10.0.0.5\n\tport = 1433\n"
                                "\tinstance = ERSTE\n"));
  // A section without an instance ends after its port line: the next text does not start with a
  // tab, so it holds no further key of that section.
  const std::string plain_section = "[" + *plain + "]\n\thost = 10.0.0.5\n\tport = 1433\n";
  const auto at = before.find(plain_section);
  ASSERT_NE(at, std::string::npos);
  EXPECT_THAT(before.substr(at + plain_section.size()), testing::Not(testing::StartsWith("\t")));
  // A line break in the instance or the host makes section_for refuse the value, and the file
  // stays byte for byte as before.
  const auto injected =
      freetds_conf::section_for("10.0.0.5", 1433, "X\n[global]\nencryption = off");
  ASSERT_FALSE(injected);
  EXPECT_FALSE(freetds_conf::section_for("h\n\tinstance = Y", 1433, "X"));
  const std::string after = read_file(*path);
  EXPECT_EQ(after, before); // nothing written for a refused value
  // find equals rfind only if "[global]" occurs at most once, so no refused value managed to add a
  // second global section.
  EXPECT_EQ(after.find("[global]"), after.rfind("[global]"));
}

} // namespace
