#include "platform/autostart.hpp"
#include "setup/autostart_switch.hpp"
#include "tests/setup/desktop_entry.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <gio/gio.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr const char* k_entry_head = "[Desktop Entry]\nType=Application\nName=Zelvo AI Bridge\n";

fs::path entry_path(const TempHome& home) {
  return home.config_home() / "autostart" / "com.morvent.zelvoaibridge.desktop";
}

std::string this_exe() {
  return fs::read_symlink("/proc/self/exe").string();
}

// The page commands' view of the program with the real launch-at-login plug-in; `enable_result`
// lets a test make the plug-in's enable fail or succeed without writing anything.
class TestApp : public App {
public:
  std::optional<fs::path> resource_dir() const override { return std::nullopt; }
  Result<void> autostart_enable() override {
    if (m_enable_result) {
      return *m_enable_result;
    }
    return m_plugin.enable();
  }
  Result<void> autostart_disable() override { return m_plugin.disable(); }
  void post_to_ui(std::function<void()> work) override { work(); }

  std::optional<Result<void>> m_enable_result;

private:
  platform::LaunchAtLogin m_plugin{{"--autostart"}};
};

std::string capture_set_autostart(App& app, bool enabled) {
  testing::internal::CaptureStderr();
  set_autostart(app, enabled);
  return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(AutostartEntryPath, FollowsXdgConfigHomeOnlyWhenAbsolute) {
  TempHome home;
  EXPECT_EQ(*platform::autostart_entry_path(), entry_path(home));
  home.set_env("XDG_CONFIG_HOME", (home.root() / "xdg").string());
  EXPECT_EQ(*platform::autostart_entry_path(),
            home.root() / "xdg/autostart/com.morvent.zelvoaibridge.desktop");
  home.set_env("XDG_CONFIG_HOME", "relative/xdg"); // ignored, as the XDG rules ask
  EXPECT_EQ(*platform::autostart_entry_path(), entry_path(home));
}

TEST(LaunchAtLogin, EnableWritesTheBarePathAndDisableRemovesTheEntry) {
  TempHome home;
  const platform::LaunchAtLogin plugin({"--autostart"});
  ASSERT_TRUE(plugin.enable());
  EXPECT_EQ(read_file(entry_path(home)),
            std::string(k_entry_head) + "Exec=" + this_exe() + " --autostart\n");
  // Only the entry is left in the folder: the temporary file became the entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_path(home).parent_path()),
                          fs::directory_iterator()),
            1);

  ASSERT_TRUE(plugin.disable());
  EXPECT_FALSE(fs::exists(entry_path(home)));
  const auto again = plugin.disable(); // nothing left to delete
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), entry_path(home).string() + ": No such file or directory");
}

struct QuoteCase {
  const char* name;
  std::string path;
  const char* exec; // the Exec value as written
};

TEST(QuoteExecArgument, EscapesAsTheDesktopEntryFormatAsksAndReadsBackUnchanged) {
  const QuoteCase cases[] = {
      {"plain", "/opt/zelvo/zelvoaibridge", R"("/opt/zelvo/zelvoaibridge")"},
      {"blanks", "/opt/Zelvo AI Bridge/zelvoaibridge", R"("/opt/Zelvo AI Bridge/zelvoaibridge")"},
      {"dollar", "/opt/$HOME/x", R"("/opt/\\$HOME/x")"},            // not expanded by the reader
      {"double quote", "/opt/a\"b/x", R"("/opt/a\\"b/x")"},         // does not end the quoting
      {"backtick", "/opt/a`id`/x", R"("/opt/a\\`id\\`/x")"},        // no command substitution
      {"backslash", "/opt/a\\b/x", R"("/opt/a\\\\b/x")"},           // four, as the format says
      {"percent", "/opt/100%u/x", R"("/opt/100%%u/x")"},            // no field code
      {"line feed", "/opt/a\nExec=evil", R"("/opt/a\nExec=evil")"}, // no second key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    EXPECT_EQ(platform::quote_exec_argument(c.path), c.exec);
    auto folder = platform::AutostartFolder::open();
    ASSERT_TRUE(folder) << folder.error();
    ASSERT_TRUE(folder->write_entry(platform::quote_exec_argument(c.path) + " --autostart"));
    EXPECT_THAT(desktop_exec_argv(entry_path(home)), testing::ElementsAre(c.path, "--autostart"));
  }
}

TEST(AutostartFolder, RewriteReplacesTheWholeEntryAndFailsWithTheSystemText) {
  TempHome home;
  home.write_file(entry_path(home), std::string(k_entry_head) +
                                        "Exec=old\nHidden=true\n"
                                        "X-GNOME-Autostart-enabled=false\n");
  {
    auto folder = platform::AutostartFolder::open();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->write_entry("\"/x\" --autostart"));
  }
  // Switched on again: the user's switches in the old entry are gone with it.
  EXPECT_EQ(read_file(entry_path(home)), std::string(k_entry_head) + "Exec=\"/x\" --autostart\n");

  fs::remove_all(entry_path(home).parent_path());
  home.write_file(entry_path(home).parent_path(), "a file where the folder belongs");
  const auto blocked = platform::AutostartFolder::open();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), HasSubstr("autostart"));
}

TEST(SetAutostart, OnWritesTheQuotedPathOffRemovesTheEntry) {
  TempHome home;
  TestApp app;
  EXPECT_EQ(capture_set_autostart(app, true), "");
  EXPECT_EQ(read_file(entry_path(home)), std::string(k_entry_head) +
                                             "Exec=" + platform::quote_exec_argument(this_exe()) +
                                             " --autostart\n");
  EXPECT_EQ(capture_set_autostart(app, false), "");
  EXPECT_FALSE(fs::exists(entry_path(home)));
}

TEST(SetAutostart, EachFailureIsOneLineOnStderrAndNothingElse) {
  TempHome home;
  TestApp app;
  // Off without an entry: reported on every start, nothing else happens.
  EXPECT_EQ(capture_set_autostart(app, false),
            "[zelvoaibridge] Autostart konnte nicht entfernt werden: " + entry_path(home).string() +
                ": No such file or directory\n");

  // The plug-in fails: its text is passed on and the rewrite is not tried.
  app.m_enable_result = fail("Schreibschutz");
  EXPECT_EQ(capture_set_autostart(app, true),
            "[zelvoaibridge] Autostart konnte nicht gesetzt werden: Schreibschutz\n");
  EXPECT_FALSE(fs::exists(entry_path(home).parent_path()));

  // The plug-in succeeds, but the folder for the rewrite cannot be opened.
  app.m_enable_result = Result<void>();
  home.write_file(entry_path(home).parent_path(), "not a folder");
  EXPECT_THAT(capture_set_autostart(app, true),
              StartsWith("[zelvoaibridge] Autostart-Fix: Run-Key nicht zu öffnen: "));

  // The folder opens, but the entry cannot be replaced (a non-empty folder sits in its place).
  fs::remove(entry_path(home).parent_path());
  fs::create_directories(entry_path(home) / "inside");
  const std::string line = capture_set_autostart(app, true);
  EXPECT_THAT(line, StartsWith("[zelvoaibridge] Autostart-Fix: set_value fehlgeschlagen: "));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_path(home).parent_path()),
                          fs::directory_iterator()),
            1); // the temporary file was removed again
}

TEST(StartedByAutostart, OnlyTheExactArgumentCounts) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool expected;
  } cases[] = {
      {"after the program", {"/opt/zelvoaibridge", "--autostart"}, true},
      {"among others", {"/opt/zelvoaibridge", "-v", "--autostart", "x"}, true},
      {"the program's own path", {"--autostart"}, true}, // the first argument counts too
      {"none", {"/opt/zelvoaibridge"}, false},
      {"empty list", {}, false},
      {"other case", {"/opt/zelvoaibridge", "--Autostart"}, false},
      {"more characters", {"/opt/zelvoaibridge", "--autostart=1"}, false},
      {"trailing blank", {"/opt/zelvoaibridge", "--autostart "}, false},
      {"not valid text", {"/opt/zelvoaibridge", "--autostart\xff"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_autostart_argument(c.arguments), c.expected);
  }
  EXPECT_FALSE(started_by_autostart()); // this test program was not given the argument
}
