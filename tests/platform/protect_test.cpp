// Password protection: the stand-in for DPAPI, with its key file beside the user's data.
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "tests/support/temp_home.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Where the key is expected when XDG_DATA_HOME is unset: under .local/share in the temporary home.
class ProtectTest : public testing::Test {
protected:
  TempHome m_home;
  fs::path key_dir() const { return m_home.root() / ".local/share/Zelvo AI Bridge"; }
  fs::path key_file() const { return key_dir() / "protect.key"; }
};

// Covers an empty text, non-ASCII text with quotes and a backslash, and a 5000-byte text. Each
// sealed form must carry the enc:v1: prefix, must not contain the plain text, and must open again.
TEST_F(ProtectTest, RoundTripWithAFreshNonceEachTime) {
  const std::string texts[] = {"", "geheim", "ä€😀 \"quoted\" \\", std::string(5000, 'x')};
  for (const auto& plain : texts) {
    SCOPED_TRACE(plain.substr(0, 20));
    const auto a = platform::protect_secret(plain);
    const auto b = platform::protect_secret(plain);
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_TRUE(a->starts_with("enc:v1:"));
    EXPECT_TRUE(platform::looks_protected(*a));
    // find("") always succeeds at position 0, so for the empty text a control byte is searched for
    // instead, since it is never expected in the sealed text.
    EXPECT_EQ(a->find(plain.empty() ? "\x01" : plain), std::string::npos);
    EXPECT_NE(*a, *b); // a repeated nonce would show equal passwords and break GCM
    EXPECT_EQ(platform::unprotect_secret(*a), plain);
    EXPECT_EQ(platform::unprotect_secret(*b), plain);
  }
}

// The key is 32 bytes, readable only by its owner (0600), in a folder only the owner can enter
// (0700). Sealing creates nothing in the settings folder.
TEST_F(ProtectTest, KeyIsPrivateAndOutsideTheSettingsFolder) {
  ASSERT_TRUE(platform::protect_secret("x").has_value());
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_dir()), 0700u);
  EXPECT_FALSE(fs::exists(m_home.settings_dir()));
  // no temporary file is left beside the key
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir()), fs::directory_iterator()), 1);
}

// An absolute XDG_DATA_HOME replaces the .local/share default as the parent of the key folder.
TEST_F(ProtectTest, KeyFollowsXdgDataHome) {
  const fs::path data = m_home.root() / "data";
  m_home.set_env("XDG_DATA_HOME", data.string());
  ASSERT_TRUE(platform::protect_secret("x").has_value());
  EXPECT_TRUE(fs::exists(data / "Zelvo AI Bridge" / "protect.key"));
  EXPECT_FALSE(fs::exists(key_file()));
}

// Every damaged or foreign value yields nullopt, never an error and never a wrong text.
TEST_F(ProtectTest, ValuesThatDoNotOpenGiveNothing) {
  const auto sealed = platform::protect_secret("geheim");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  std::string flipped = *sealed;
  // Position 10 lies past the 7-character prefix, inside the encoded body. Swapping its letter for
  // another letter of the same alphabet keeps the value well-formed, so only authentication can
  // reject it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::string body = sealed->substr(7);
  // The prefix is matched case-sensitively, as the upper-case variant shows. Characters outside
  // the encoding alphabet are also rejected.
  const std::string damaged[] = {
      flipped,                                    // tag no longer authenticates
      sealed->substr(0, sealed->size() - 4),      // cut short
      *sealed + " ",                              // not the exact text written
      "enc:v1:" + body.substr(0, body.find('=')), // padding dropped
      "enc:v1:",
      "enc:v1:AAAA", // shorter than nonce and tag
      "enc:v1:!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
      "geheim", // no prefix: a plain password, not ours to open
      "ENC:V1:" + body,
  };
  for (const auto& value : damaged) {
    SCOPED_TRACE(value);
    EXPECT_EQ(platform::unprotect_secret(value), std::nullopt);
  }
}

// A key of the right length but with other content fails authentication rather than opening to a
// wrong text.
TEST_F(ProtectTest, AnotherUsersKeyDoesNotOpen) {
  const auto sealed = platform::protect_secret("geheim");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  m_home.write_file(key_file(), std::string(32, 'k'));
  EXPECT_EQ(platform::unprotect_secret(*sealed), std::nullopt);
}

// Opening only reads an existing key. With no key present it fails and leaves no folders behind.
TEST_F(ProtectTest, OpeningNeverCreatesTheKey) {
  EXPECT_EQ(platform::unprotect_secret("enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
            std::nullopt);
  EXPECT_FALSE(fs::exists(m_home.root() / ".local"));
}

// A key file of the wrong length makes sealing fail with an error that names the file, and the
// file is left as it was rather than overwritten.
TEST_F(ProtectTest, DamagedKeyIsNeverReplaced) {
  m_home.write_file(key_file(), "short");
  const auto sealed = platform::protect_secret("x");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_NE(sealed.error().find("protect.key"), std::string::npos) << sealed.error();
  EXPECT_EQ(read_file(key_file()), "short");
}

// With HOME unset and only a relative XDG_DATA_HOME, there is no key folder, so sealing fails with
// a German message and opening yields nullopt.
TEST_F(ProtectTest, WithoutAHomeProtectFailsInGerman) {
  m_home.set_env("HOME", std::nullopt);
  m_home.set_env("XDG_DATA_HOME", "relative/data"); // relative paths do not count
  const auto sealed = platform::protect_secret("x");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_NE(sealed.error().find("kann nicht bestimmt werden"), std::string::npos);
  EXPECT_EQ(platform::unprotect_secret("enc:v1:AAAA"), std::nullopt);
}

// Eight threads, released together by the latch, each seal a first secret while no key exists yet.
// Every result must open with the single key left in the folder, so concurrent first uses settle
// on one key.
TEST_F(ProtectTest, RacingFirstUsesAgreeOnOneKey) {
  constexpr int k_threads = 8;
  std::latch start(k_threads);
  // Each slot starts as a failure, so a thread that never ran shows up in the checks.
  std::vector<Result<std::string>> sealed(k_threads, fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      sealed[i] = platform::protect_secret("pw" + std::to_string(i));
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < k_threads; ++i) {
    ASSERT_TRUE(sealed[i].has_value()) << sealed[i].error();
    EXPECT_EQ(platform::unprotect_secret(*sealed[i]), "pw" + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir()), fs::directory_iterator()), 1);
}

// An empty or relative XDG variable falls back to .config and .local/share under HOME, and an
// absolute one is used as given. A relative HOME gives nullopt for both folders.
TEST(Paths, FoldersFollowXdgAndHome) {
  TempHome home;
  EXPECT_EQ(platform::roaming_app_data(), home.root() / ".config");
  EXPECT_EQ(platform::local_data(), home.root() / ".local/share");
  home.set_env("XDG_CONFIG_HOME", "/x/config");
  home.set_env("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(platform::roaming_app_data(), fs::path("/x/config"));
  EXPECT_EQ(platform::local_data(), fs::path("/x/data"));
  home.set_env("XDG_CONFIG_HOME", "rel");
  home.set_env("XDG_DATA_HOME", "");
  EXPECT_EQ(platform::roaming_app_data(), home.root() / ".config");
  EXPECT_EQ(platform::local_data(), home.root() / ".local/share");
  home.set_env("HOME", "not/absolute");
  EXPECT_EQ(platform::roaming_app_data(), std::nullopt);
  EXPECT_EQ(platform::local_data(), std::nullopt);
}

// The path is absolute and names this test binary.
TEST(Paths, CurrentExeIsThisTest) {
  const auto exe = platform::current_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_test");
}

} // namespace
