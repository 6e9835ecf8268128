/*
 * Exercises the setup program's page commands through route_page_call and app_invoke_handler. The
 * tests cover dispatch of unknown names and bad arguments, load_config, the path commands, and
 * save_config with its name checks, failed writes, password protection, launch-at-login switching
 * and cleanup of stale temporaries; they also run test_connection against sample SQL servers.
 * TestApp queues the work that command threads post back to the UI, and pump_until drains that
 * queue on the test's thread, so call() can wait for exactly one reply. TinyFolder makes the
 * settings folder read-only or full, with a tmpfs when running as root and with permission bits or
 * a file-size limit otherwise. Each test gets its own temporary home from CommandsTest, keeping
 * settings, autostart entries and environment apart.
 */
#include "common/json_writer.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "setup/commands.hpp"
#include "tests/sqlserver/sample_server.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

// Read directly to compare the whole process environment before and after a connection test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The application handle as the commands see it: a resource folder, the real launch-at-login
// entry, and a UI queue that the test drains on its own thread.
class TestApp : public App {
public:
  // What resource_dir() reports; when it is empty, mcp_path answers with the bare program name.
  std::optional<fs::path> resource_folder;

  std::optional<fs::path> resource_dir() const override { return resource_folder; }
  // Enable and disable act on the real entry inside the temporary home, so save_config's switching
  // can be checked on disk.
  Result<void> autostart_enable() override { return m_launch.enable(); }
  Result<void> autostart_disable() override { return m_launch.disable(); }
  void post_to_ui(std::function<void()> work) override {
    // Notified under the lock: once the test has taken the work it may end and destroy the
    // condition variable, while a worker that notified after unlocking could still be using it.
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(work));
    m_wake.notify_one();
  }

  // Runs what worker threads handed back until `done` holds; false when `limit` passed first.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    // One deadline for the whole loop rather than per item, so a steady stream of work cannot
    // stretch the limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(m_mutex);
        // The predicate form survives spurious wakeups; false means the deadline passed with the
        // queue still empty.
        if (!m_wake.wait_until(lock, end, [this] { return !m_queue.empty(); })) {
          return false;
        }
        work = std::move(m_queue.front());
        m_queue.pop_front();
      }
      // The work runs outside the lock, so it may post further work without deadlocking on
      // m_mutex.
      work();
    }
    return true;
  }

private:
  platform::LaunchAtLogin m_launch{{"--autostart"}};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
};

// Filled by the reply callback; replies counts the calls so that a second reply to one command is
// caught.
struct Answer {
  bool settled = false;
  int replies = 0;
  bool ok = false;
  json value;
  std::string text; // as the page receives it
};

// One page call through the window shell's road; waits for the answer of a connection test.
Answer call(TestApp& app, std::string_view name, const json& args = json::object()) {
  // Held by a shared pointer so the callback can still write into it if a reply arrives after
  // pump_until has given up and this frame is gone.
  auto answer = std::make_shared<Answer>();
  route_page_call(app, name, args, [answer](bool ok, platform::PageValue value) {
    ++answer->replies;
    answer->settled = true;
    answer->ok = ok;
    // parsed() gives the JSON value for comparisons, while text() keeps the wire form used to
    // check key order.
    answer->value = value.parsed();
    answer->text = value.text();
  });
  EXPECT_TRUE(app.pump_until([&] { return answer->settled; })) << name << " never answered";
  EXPECT_EQ(answer->replies, 1) << name;
  return *answer;
}

// A connection card with port 1433, database eazybusiness and password pw; only name, host and
// user vary.
UiConnection card(std::string name, std::string host = "sql1", std::string user = "sa") {
  return UiConnection{
      std::move(name), std::move(host), 1433, "eazybusiness", std::move(user), "pw", ""};
}

// Passes the config through the page's own writer so the arguments have exactly the shape the page
// sends.
json cfg_value(const UiConfig& cfg) {
  return json::parse(write_ui_config(cfg));
}

json save_args(const UiConfig& cfg) {
  return {{"cfg", cfg_value(cfg)}};
}

// source is filled as the page would send it back; cloud_access is what save_config uses to switch
// launch at login.
UiConfig config_of(std::vector<UiConnection> connections, bool cloud_access = false) {
  UiConfig cfg;
  cfg.connections = std::move(connections);
  cfg.cloud_access = cloud_access;
  cfg.source = "eigene Konfiguration";
  return cfg;
}

// Root can write anywhere, so a read-only or full folder has to be a file system of its own:
// a small tmpfs mounted over the folder (the tests run as root here and in CI). Without root, a
// folder without write permission and a file-size limit stand in.
class TinyFolder {
public:
  // As root, a 64 KiB tmpfs is mounted over the folder so that read-only and full are real
  // file-system states; otherwise m_mounted stays false and permission bits or RLIMIT_FSIZE are
  // used.
  explicit TinyFolder(fs::path dir) : m_dir(std::move(dir)) {
    fs::create_directories(m_dir);
    if (::geteuid() == 0) {
      m_mounted = ::mount("zelvo-test", m_dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
      EXPECT_TRUE(m_mounted) << "tmpfs mount failed: " << std::strerror(errno);
    }
  }
  // Undoes fill() and the mount in this order: the size limit and SIGXFSZ are restored first so
  // later tests can write again, then the mount is detached or write permission given back so the
  // temporary home can be deleted.
  ~TinyFolder() {
    if (m_limited) {
      ::setrlimit(RLIMIT_FSIZE, &m_saved_limit);
      std::signal(SIGXFSZ, SIG_DFL);
    }
    if (m_mounted) {
      ::umount2(m_dir.c_str(), MNT_DETACH);
    } else {
      fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add);
    }
  }
  TinyFolder(const TinyFolder&) = delete;
  TinyFolder& operator=(const TinyFolder&) = delete;

  void make_read_only() {
    if (m_mounted) {
      // MS_REMOUNT changes the flags of the mounted tmpfs in place, so the earlier config file
      // already written into it stays readable.
      ASSERT_EQ(::mount(nullptr, m_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    } else {
      // Removes every write bit; the owner keeps read and search rights, so the earlier file can
      // still be read back.
      fs::permissions(m_dir,
                      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
  }

  // Leaves no room for another file's contents (or, without root, limits how far a file may
  // grow, which fails a write the same way).
  void fill() {
    // Writes 4 KiB blocks until the stream fails, which happens once the 64 KiB tmpfs is full; the
    // filler file stays and the listing check below expects it.
    if (m_mounted) {
      std::ofstream filler(m_dir / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    } else {
      // SIGXFSZ is ignored first, because exceeding RLIMIT_FSIZE would otherwise end the process;
      // ignored, the write fails with an error instead.
      std::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &m_saved_limit);
      rlimit tiny = m_saved_limit;
      // A 16-byte limit is smaller than any settings file the save writes, so its write fails.
      tiny.rlim_cur = 16;
      ::setrlimit(RLIMIT_FSIZE, &tiny);
      m_limited = true;
    }
  }

  bool mounted() const { return m_mounted; }
  // The text a failed write reports for this folder.
  std::string full_text() const { return m_mounted ? "No space left on device" : "File too large"; }
  // The error text of a write into a read-only tmpfs, or into a folder without write permission.
  std::string read_only_text() const {
    return m_mounted ? "Read-only file system" : "Permission denied";
  }

private:
  fs::path m_dir;
  bool m_mounted = false;
  bool m_limited = false;
  rlimit m_saved_limit{};
};

class CommandsTest : public testing::Test {
protected:
  TempHome m_home;
  TestApp m_app;

  // The same location the launch-at-login plug-in writes to, under the temporary home's config
  // folder.
  fs::path autostart_entry() const {
    return m_home.config_home() / "autostart" / platform::k_autostart_entry_name;
  }
};

// A prior settings file that every refused or failed save must leave byte for byte as it is; a
// successful save must not carry its api_base_url over.
const char* const k_earlier_file = R"({
  "api_base_url": "https://example.invalid",
  "connections": []
})";

} // namespace

// ---- Dispatch ------------------------------------------------------------------------------

TEST_F(CommandsTest, NamesOutsideTheTableAreRefusedWithTheShellsTexts) {
  struct Case {
    std::string_view name, error;
  };
  // Unknown names get "not found", while the window shell's own and plug-in command names get "not
  // allowed by ACL"; names are matched case-sensitively and in full.
  const Case cases[] = {
      {"Load_Config", "Command Load_Config not found"},   // compared case-sensitively
      {"load_config ", "Command load_config  not found"}, // and in full, the blank kept
      {"", "Command  not found"},
      {"plugin:event|listen", "Command plugin:event|listen not allowed by ACL"},
      {"plugin:updater|check", "Command plugin:updater|check not allowed by ACL"},
      {"plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
      {"window", "Command window not allowed by ACL"},
      {"plugin:", "Command plugin: not found"}, // not a plug-in command's form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = call(m_app, c.name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json(c.error));
  }
  bool replied = false;
  // Called directly, the handler returns false for a name it does not take and never replies,
  // leaving the call to the shell.
  EXPECT_FALSE(app_invoke_handler(m_app, "Load_Config", json::object(),
                                  [&](bool, const platform::PageValue&) { replied = true; }));
  EXPECT_FALSE(replied); // a call that is not taken is left to the shell
}

// Each malformed argument is rejected before the command body runs: a missing or differently cased
// key, a null argument object, a port out of range, and a wrong type.
TEST_F(CommandsTest, BadArgumentsAreAnsweredWithoutRunningTheBody) {
  struct Case {
    std::string_view command;
    json args;
    std::string_view error;
  };
  UiConfig cfg = config_of({card("Haupt")});
  json bad_port = cfg_value(cfg);
  // 70000 is above the u16 range, so reading the card fails with the range text.
  bad_port["connections"][0]["port"] = 70000;
  const Case cases[] = {
      {"save_config", json::object(),
       "invalid args `cfg` for command `save_config`: command save_config missing required key "
       "cfg"},
      {"save_config", nullptr,
       "invalid args `cfg` for command `save_config`: command save_config missing required key "
       "cfg"},
      {"save_config",
       {{"Cfg", cfg_value(cfg)}},
       "invalid args `cfg` for command `save_config`: command save_config missing required key "
       "cfg"},
      {"save_config",
       {{"cfg", bad_port}},
       "invalid args `cfg` for command `save_config`: invalid value: integer `70000`, expected "
       "u16"},
      {"test_connection",
       {{"connection", "x"}},
       "invalid args `connection` for command `test_connection`: invalid type: string \"x\", "
       "expected struct UiConnection"},
      {"test_connection", json::object(),
       "invalid args `connection` for command `test_connection`: command test_connection missing "
       "required key connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const Answer answer = call(m_app, c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json(c.error));
  }
  // No settings folder and no autostart entry show that the save_config body never ran.
  EXPECT_FALSE(fs::exists(m_home.settings_dir())); // nothing was written
  EXPECT_FALSE(fs::exists(autostart_entry()));
}

// ---- load_config, audit_log_path, mcp_path --------------------------------------------------

TEST_F(CommandsTest, LoadConfigShowsTheResolvedSettingsWithEveryKey) {
  // The environment override replaces the file's host for the first connection only, and makes the
  // reported source Umgebungsvariablen.
  m_home.set_env("ZELVOAI_MSSQL_HOST", "override-host");
  m_home.write_file(m_home.config_file(), R"({"connections":[
      {"name":"Haupt","mssql":{"host":"file-host","username":"sa","password":"pw","port":0}},
      {"name":"Zweit","mssql":{"host":"h2","username":"u2","database":"Lager"}}],
    "allow_writes":false,"cloud_access":true})");
  const Answer answer = call(m_app, "load_config", {{"unused", 1}}); // extra keys are ignored
  ASSERT_TRUE(answer.ok) << answer.value;
  auto cfg = read_ui_config(answer.value); // the page can send it back unchanged
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->connections.size(), 2u);
  // Port 0 in the file comes back as 1433 and a missing database as eazybusiness; a missing
  // password comes back as an empty text.
  EXPECT_EQ(cfg->connections[0],
            (UiConnection{"Haupt", "override-host", 1433, "eazybusiness", "sa", "pw", ""}));
  EXPECT_EQ(cfg->connections[1], (UiConnection{"Zweit", "h2", 1433, "Lager", "u2", "", ""}));
  EXPECT_FALSE(cfg->allow_writes);
  // audit_log was absent from the file and reads back as true.
  EXPECT_TRUE(cfg->audit_log);
  EXPECT_TRUE(cfg->cloud_access);
  EXPECT_EQ(cfg->source, "Umgebungsvariablen");
  for (const auto& connection : answer.value["connections"]) {
    EXPECT_EQ(connection.size(), 7u) << connection; // empty texts are sent as well
  }
  // On the wire the records keep their declaration order, not the sorted order of other answers.
  EXPECT_EQ(answer.text.rfind(R"({"connections":[{"name":"Haupt","host":"override-host","port":)"
                              R"(1433,"database":"eazybusiness","username":"sa","password":"pw",)"
                              R"("instance":""},)",
                              0),
            0u)
      << answer.text;
  // The settings fields follow the connections, also in declaration order.
  EXPECT_NE(answer.text.find(R"(],"allow_writes":false,"audit_log":true,"cloud_access":true,)"
                             R"("source":"Umgebungsvariablen"})"),
            std::string::npos);
}

TEST_F(CommandsTest, PathsAreAnsweredWhetherOrNotTheFilesExist) {
  // The audit log path is answered even though the file does not exist yet.
  EXPECT_EQ(call(m_app, "audit_log_path").value,
            json((m_home.settings_dir() / "zugriffe.log").string()));

  m_app.resource_folder = fs::path("/opt/Zelvo AI Bridge");
  // mcp_path joins the resource folder and the program name, blanks kept, or gives the bare name
  // when there is no folder.
  EXPECT_EQ(call(m_app, "mcp_path").value, json("/opt/Zelvo AI Bridge/zelvoai-mcp"));
  m_app.resource_folder.reset();
  EXPECT_EQ(call(m_app, "mcp_path").value, json("zelvoai-mcp"));
}

// ---- save_config ----------------------------------------------------------------------------

TEST_F(CommandsTest, SaveWritesTheWholeFileTrimmedWithProtectedPasswords) {
  m_home.write_file(m_home.config_file(), k_earlier_file); // api_base_url is not carried over
  // Every text field is trimmed except the password, port 0 becomes 1433 and a blank database is
  // saved empty; quotes and backslashes in name and host must come out escaped.
  UiConfig cfg =
      config_of({UiConnection{"  Haupt ", " sql1\t", 0, "  ", " sa ", "  geheim  ", " INST "},
                 UiConnection{"Lager \"2\"", "sql\\2", 1500, "eazybusiness", "u", "", ""}},
                false);
  cfg.allow_writes = false;
  const Answer answer = call(m_app, "save_config", save_args(cfg));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, json(m_home.config_file().string()));

  const std::string text = read_file(m_home.config_file());
  const json written = json::parse(text);
  const std::string first = written["connections"][0]["mssql"]["password"];
  const std::string second = written["connections"][1]["mssql"]["password"];
  // The password is stored in protected form with its inner and outer blanks intact, and the empty
  // password unprotects back to empty.
  EXPECT_TRUE(platform::looks_protected(first));
  EXPECT_EQ(platform::unprotect_secret(first), "  geheim  "); // blanks kept inside
  EXPECT_EQ(platform::unprotect_secret(second), "");
  // The whole file text is fixed: keys sorted, two-space indent, and no api_base_url from the
  // earlier file.
  EXPECT_EQ(text, R"({
  "allow_writes": false,
  "audit_log": true,
  "cloud_access": false,
  "connections": [
    {
      "mssql": {
        "database": "",
        "host": "sql1",
        "instance": "INST",
        "password": ")" +
                      first + R"(",
        "port": 1433,
        "username": "sa"
      },
      "name": "Haupt"
    },
    {
      "mssql": {
        "database": "eazybusiness",
        "host": "sql\\2",
        "instance": "",
        "password": ")" +
                      second + R"(",
        "port": 1500,
        "username": "u"
      },
      "name": "Lager \"2\""
    }
  ]
})");

  // The server program's reader gets the plain password back.
  const Config again = resolve_config();
  // resolve_config reads the new file, unprotects the password and, with no api_base_url saved,
  // falls back to the default.
  ASSERT_EQ(again.connections.size(), 2u);
  EXPECT_EQ(again.connections[0].mssql.password, "  geheim  ");
  EXPECT_EQ(again.api_base_url, k_default_api_base_url);

  // An empty list is saved as it is.
  ASSERT_TRUE(call(m_app, "save_config", save_args(config_of({}))).ok);
  EXPECT_THAT(read_file(m_home.config_file()), testing::HasSubstr("\"connections\": []"));
}

// Names are trimmed and compared lower-cased. The first bad name in list order decides the error,
// and a refused save touches neither the file nor the autostart entry.
TEST_F(CommandsTest, NameChecksRefuseTheSaveAndKeepTheEarlierFile) {
  struct Case {
    std::string_view name;
    std::vector<std::string> names;
    std::string error; // empty: saved
  };
  const std::string duplicate = "kommt mehrfach vor. Namen müssen eindeutig sein, damit die KI die "
                                "richtige Datenbank ansprechen kann.";
  const Case cases[] = {
      {"blank", {"Haupt", "   "}, "Jede Verbindung braucht einen Namen."},
      {"empty", {""}, "Jede Verbindung braucht einen Namen."},
      {"blanks and case", {"Haupt", " hAUPT  "}, "Der Name „hAUPT\" " + duplicate},
      {"umlaut case", {"Müller", "MÜLLER"}, "Der Name „MÜLLER\" " + duplicate},
      {"sharp s", {"Straße", "STRASSE"}, ""}, // lower-casing, not case folding
      {"digit suffix", {"Haupt", "Haupt 2"}, ""},
      {"first failure wins", {"A", "a", " "}, "Der Name „a\" " + duplicate},
      {"blank before duplicate", {"A", "\u3000", "a"}, "Jede Verbindung braucht einen Namen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_home.write_file(m_home.config_file(), k_earlier_file);
    std::vector<UiConnection> connections;
    for (const auto& n : c.names) {
      connections.push_back(card(n));
    }
    const Answer answer = call(m_app, "save_config", save_args(config_of(connections, true)));
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
      // A successful save with cloud access on creates the autostart entry; it is removed so the
      // next case starts clean.
      fs::remove(autostart_entry());
      continue;
    }
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json(c.error));
    EXPECT_EQ(read_file(m_home.config_file()), k_earlier_file);
    EXPECT_FALSE(fs::exists(autostart_entry())); // launch at login untouched
  }
}

// Three ways the write can fail; each one leaves the earlier file untouched and no temporary file
// behind.
TEST_F(CommandsTest, FailedWritesLeaveTheEarlierFileAsItWas) {
  const UiConfig cfg = config_of({card("Haupt")}, true);

  // The settings folder cannot be made: its parent is a file.
  {
    // A nested temporary home points XDG_CONFIG_HOME at a plain file, so creating the settings
    // folder below it fails with the not-a-directory text.
    TempHome home;
    home.write_file(home.root() / "not-a-folder", "x");
    home.set_env("XDG_CONFIG_HOME", (home.root() / "not-a-folder").string());
    const Answer answer = call(m_app, "save_config", save_args(cfg));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json("Ordner nicht anlegbar: Not a directory"));
  }

  // A read-only folder, and a full one.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "read-only");
    // Cleared each round so the final check shows that this save did not create the entry.
    fs::remove(autostart_entry());
    // The folder is prepared first and the earlier file is written into it afterwards, so under
    // tmpfs the file lives on the small file system.
    TinyFolder folder(m_home.settings_dir());
    m_home.write_file(m_home.config_file(), k_earlier_file);
    if (full) {
      folder.fill();
    } else {
      folder.make_read_only();
    }
    const Answer answer = call(m_app, "save_config", save_args(cfg));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json("Datei nicht schreibbar: " +
                                 (full ? folder.full_text() : folder.read_only_text())));
    EXPECT_EQ(read_file(m_home.config_file()), k_earlier_file);
    // Under tmpfs the filler file remains beside config.json; in either mode no temporary file may
    // be left.
    EXPECT_THAT(names_in(m_home.settings_dir()),
                testing::UnorderedElementsAreArray(
                    full && folder.mounted()
                        ? std::vector<std::string>{"config.json", "filler"}
                        : std::vector<std::string>{"config.json"})); // no temporary left
    // A failed save must not switch launch at login on, even though cloud access is on.
    EXPECT_FALSE(fs::exists(autostart_entry()));
  }
}

// XDG_DATA_HOME names a plain file, so no key folder can be made: the save must fail rather than
// write the password unprotected, and the password must not appear in the answer or on stderr.
TEST_F(CommandsTest, WithoutAKeyNoPasswordIsWrittenAtAll) {
  m_home.write_file(m_home.config_file(), k_earlier_file);
  m_home.write_file(m_home.root() / "data-file", "x");
  m_home.set_env("XDG_DATA_HOME", (m_home.root() / "data-file").string()); // key folder impossible
  UiConfig cfg = config_of({card("Haupt")});
  cfg.connections[0].password = "Sehr-Geheim-42";
  testing::internal::CaptureStderr();
  const Answer answer = call(m_app, "save_config", save_args(cfg));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.value.get<std::string>(), testing::StartsWith("Datei nicht schreibbar: "));
  EXPECT_THAT(answer.value.get<std::string>(), testing::Not(testing::HasSubstr("Sehr-Geheim-42")));
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("Sehr-Geheim-42")));
  EXPECT_EQ(read_file(m_home.config_file()), k_earlier_file);
}

TEST_F(CommandsTest, SaveSwitchesLaunchAtLoginWithCloudAccess) {
  const auto exe = platform::current_exe();
  ASSERT_TRUE(exe);
  // The entry must hold the quoted path of this test program followed by --autostart.
  const std::string exec_line = "Exec=\"" + exe->string() + "\" --autostart";

  ASSERT_TRUE(call(m_app, "save_config", save_args(config_of({card("Haupt")}, true))).ok);
  EXPECT_THAT(read_file(autostart_entry()), testing::HasSubstr(exec_line + "\n"));

  // A user's switch-off in the entry is undone by the next save with the switch on.
  m_home.write_file(autostart_entry(), "[Desktop Entry]\nType=Application\nHidden=true\nExec=x\n");
  ASSERT_TRUE(call(m_app, "save_config", save_args(config_of({card("Haupt")}, true))).ok);
  EXPECT_THAT(read_file(autostart_entry()), testing::HasSubstr(exec_line + "\n"));
  // The rewrite replaces the whole entry, so the user's Hidden line is gone.
  EXPECT_THAT(read_file(autostart_entry()), testing::Not(testing::HasSubstr("Hidden")));

  // Saving with cloud access off removes the entry.
  ASSERT_TRUE(call(m_app, "save_config", save_args(config_of({card("Haupt")}, false))).ok);
  EXPECT_FALSE(fs::exists(autostart_entry()));

  // Switching off without an entry is reported on stderr only; the save still succeeds.
  testing::internal::CaptureStderr();
  const Answer answer = call(m_app, "save_config", save_args(config_of({card("Haupt")}, false)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answer.ok);
  EXPECT_THAT(err, testing::StartsWith("[zelvoaibridge] Autostart konnte nicht entfernt werden: "));
}

// A save that was ended between making its temporary file and the rename left the file behind,
// with a protected password in it; the next save removes such files and nothing else.
TEST_F(CommandsTest, SaveRemovesTemporariesThatAnEndedSaveLeftBehind) {
  // Only a regular file owned by this user, named .config.json. followed by exactly six letters or
  // digits, counts as stale. The kept names probe each condition: five or seven characters, a
  // hyphen, no leading dot, another base name, a folder and a symbolic link.
  const fs::path dir = m_home.settings_dir();
  m_home.write_file(m_home.config_file(), k_earlier_file);
  const std::vector<std::string> stale = {".config.json.Ab12Cd", ".config.json.zz99ZZ"};
  std::vector<std::string> kept = {
      "config.json",        ".config.json.Ab12C",   ".config.json.Ab12Cde", ".config.json.Ab-2Cd",
      "config.json.Ab12Cd", ".zugriffe.log.Ab12Cd", ".config.json.Dir123",  ".config.json.Lnk123"};
  for (const auto& name : stale) {
    m_home.write_file(dir / name, "{\"password\": \"enc:v1:...\"}");
  }
  for (const auto& name : kept) {
    if (name == ".config.json.Dir123") {
      fs::create_directory(dir / name);
    } else if (name == ".config.json.Lnk123") {
      m_home.write_file(m_home.root() / "elsewhere", "x");
      fs::create_symlink(m_home.root() / "elsewhere", dir / name);
    } else if (name != "config.json") {
      m_home.write_file(dir / name, "x");
    }
  }
  if (::geteuid() == 0) { // another user's file, where this test may hand one over
    m_home.write_file(dir / ".config.json.Frm123", "x");
    // The file is handed to user and group 65534, not the test's own user, and must survive the
    // save.
    ASSERT_EQ(::chown((dir / ".config.json.Frm123").c_str(), 65534, 65534), 0);
    kept.push_back(".config.json.Frm123");
  }

  ASSERT_TRUE(call(m_app, "save_config", save_args(config_of({card("Haupt")}))).ok);
  EXPECT_THAT(names_in(dir), testing::UnorderedElementsAreArray(kept));
  // The link target is unchanged, so the cleanup neither followed nor replaced the link.
  EXPECT_EQ(read_file(m_home.root() / "elsewhere"), "x");
}

// ---- test_connection ------------------------------------------------------------------------

namespace {

// The only login the sample server accepts.
constexpr const char* k_user = "sa";
constexpr const char* k_password = "Kennwort-7!";

sample_sql::Column text_column(std::string name) {
  return sample_sql::Column{std::move(name), sample_sql::SqlType::nvarchar, 4000};
}

// A sample SQL Server whose answer to the connection test is `rows`.
std::unique_ptr<sample_sql::SampleServer>
start_server(std::vector<std::vector<sample_sql::Value>> rows,
             std::chrono::milliseconds row_delay = 0ms) {
  // The server accepts one login, knows one database and answers the exact version query with
  // `rows`, each row delayed by row_delay.
  sample_sql::ServerOptions options;
  options.users = {{k_user, k_password, "master"}};
  options.databases = {"eazybusiness"};
  sample_sql::ResultStep result;
  result.columns = {text_column("version"), text_column("db_name")};
  result.rows = std::move(rows);
  result.row_delay = row_delay;
  options.rules.push_back(sample_sql::Rule{
      sample_sql::Match::exact, "SELECT @@VERSION AS version, DB_NAME() AS db_name", {result}});
  // The query path wraps every reading statement in a transaction that it rolls back.
  options.rules.push_back(
      sample_sql::Rule{sample_sql::Match::regex,
                       "^(BEGIN TRANSACTION|IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION)$",
                       {}});
  auto server = sample_sql::SampleServer::start(std::move(options));
  EXPECT_TRUE(server) << server.error();
  // A failed start is reported through EXPECT and returns null, so callers must ASSERT on the
  // pointer.
  return server ? std::move(*server) : nullptr;
}

json connection_args(uint16_t port, std::string database = "eazybusiness",
                     std::string password = k_password) {
  // Host and user carry blanks that the command has to trim before it connects.
  return {{"connection", json::parse(write_ui_connection(UiConnection{"Haupt", " 127.0.0.1 ", port,
                                                                      std::move(database), " sa ",
                                                                      std::move(password), ""}))}};
}

} // namespace

// A blank host or blank user is refused before any connection is attempted, so the server never
// sees a session.
TEST_F(CommandsTest, ConnectionTestNeedsServerAndUserBeforeAnyTraffic) {
  auto server = start_server({{std::string("v"), std::string("db")}});
  ASSERT_TRUE(server);
  for (const auto& [host, user] : std::vector<std::pair<std::string, std::string>>{
           {"   ", "sa"}, {"127.0.0.1", ""}, {"127.0.0.1", "\t "}}) {
    SCOPED_TRACE("host '" + host + "' user '" + user + "'");
    UiConnection c = card("Haupt", host, user);
    c.port = server->port();
    const Answer answer =
        call(m_app, "test_connection", {{"connection", json::parse(write_ui_connection(c))}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, json("Server und Benutzer sind Pflichtfelder."));
  }
  EXPECT_TRUE(server->sessions().empty());
}

// The answer keeps the version text up to its first line feed, dropping a carriage return only
// when it precedes that line feed. A null column becomes unbekannt, and no row at all gives a
// fixed text.
TEST_F(CommandsTest, ConnectionTestNamesTheVersionLineAndDatabase) {
  using sample_sql::Null;
  using sample_sql::Value;
  struct Case {
    std::string_view name;
    std::vector<std::vector<Value>> rows;
    std::string_view answer;
  };
  const Case cases[] = {
      {"crlf",
       {{std::string("Microsoft SQL Server 2022 \r\n\tCopyright"), std::string("eazybusiness")}},
       "Verbunden mit Microsoft SQL Server 2022  (Datenbank: eazybusiness)"}, // blank kept
      {"starts with lf",
       {{std::string("\nrest"), std::string("db")}},
       "Verbunden mit  (Datenbank: db)"},
      {"cr without lf",
       {{std::string("v1\r"), std::string("db")}},
       "Verbunden mit v1\r (Datenbank: db)"},
      {"null database", {{std::string("v2"), Null{}}}, "Verbunden mit v2 (Datenbank: unbekannt)"},
      {"null version", {{Null{}, std::string("db")}}, "Verbunden mit unbekannt (Datenbank: db)"},
      {"no row", {}, "Verbunden (keine Versionsangabe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server(c.rows);
    ASSERT_TRUE(server);
    const Answer answer = call(m_app, "test_connection", connection_args(server->port()));
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, json(c.answer));
    const auto sessions = server->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // Each test opens one session, encrypted for its whole length, with the trimmed user and the
    // card's database.
    EXPECT_TRUE(sessions[0].tls_whole_session);
    EXPECT_EQ(sessions[0].user, "sa"); // trimmed
    EXPECT_EQ(sessions[0].database, "eazybusiness");
  }
  // Connection tests write neither settings nor an audit line, so the settings folder is never
  // created.
  EXPECT_FALSE(fs::exists(m_home.settings_dir())); // no audit line, nothing saved
}

TEST_F(CommandsTest, ConnectionTestUsesTheCardAsItStands) {
  auto server = start_server({{std::string("v"), std::string("master")}});
  ASSERT_TRUE(server);
  // A blank database is sent as none, so the login's default database answers.
  const Answer blank_db = call(m_app, "test_connection", connection_args(server->port(), "  "));
  EXPECT_EQ(blank_db.value, json("Verbunden mit v (Datenbank: master)"));
  // The session shows no database requested, so the master in the answer came from the login's
  // default.
  EXPECT_EQ(server->sessions().back().database, "");

  // A wrong password fails with the login text, which never carries the password.
  testing::internal::CaptureStderr();
  const Answer wrong = call(m_app, "test_connection",
                            connection_args(server->port(), "eazybusiness", "Falsch-Passwort-9"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(wrong.ok);
  EXPECT_THAT(wrong.value.get<std::string>(),
              testing::StartsWith("Anmeldung am SQL Server fehlgeschlagen: "));
  EXPECT_THAT(wrong.value.get<std::string>(),
              testing::Not(testing::HasSubstr("Falsch-Passwort-9")));
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("Falsch-Passwort-9")));

  // Port 0 means the default port.
  UiConnection zero = card("Haupt");
  zero.port = 0;
  // to_mssql_config maps port 0 to 1433.
  EXPECT_EQ(to_mssql_config(zero).port, 1433);
}

TEST_F(CommandsTest, ConnectionTestsRunBesideEachOtherAndAnswerOnTheUiThread) {
  // The slow server delays its row by 1500 ms and is started first; run one after the other, its
  // answer would arrive first, so the fast answer coming first shows the tests ran side by side.
  auto slow = start_server({{std::string("langsam"), std::string("db")}}, 1500ms);
  auto fast = start_server({{std::string("schnell"), std::string("db")}});
  ASSERT_TRUE(slow && fast);
  std::vector<std::string> order;
  const auto ui_thread = std::this_thread::get_id();
  auto record = [&](bool ok, platform::PageValue answer) {
    const json value = answer.parsed();
    // Every reply must run on the test's own thread, reached through post_to_ui and pump_until.
    EXPECT_EQ(std::this_thread::get_id(), ui_thread);
    EXPECT_TRUE(ok) << value;
    order.push_back(value.get<std::string>());
  };
  ASSERT_TRUE(app_invoke_handler(m_app, "test_connection", connection_args(slow->port()), record));
  ASSERT_TRUE(app_invoke_handler(m_app, "test_connection", connection_args(fast->port()), record));
  // app_invoke_handler returned before either test finished, so the calls did not block the
  // caller.
  EXPECT_TRUE(order.empty()); // neither held the caller
  ASSERT_TRUE(m_app.pump_until([&] { return order.size() == 2; }));
  EXPECT_THAT(order, testing::ElementsAre("Verbunden mit schnell (Datenbank: db)",
                                          "Verbunden mit langsam (Datenbank: db)"));
}

// What a connection test uses of FreeTDS lives in memory: the setup program, which ends through
// _Exit, leaves nothing in the temporary folder, and no thread changes the environment that the
// window's own threads read.
TEST_F(CommandsTest, ConnectionTestLeavesNothingBehindAndTheEnvironmentAsItWas) {
  // TMPDIR points at an empty folder owned by the test, so anything the connection code writes to
  // the temporary folder would show up there.
  const fs::path tmp = m_home.root() / "tmp";
  fs::create_directories(tmp);
  m_home.set_env("TMPDIR", tmp.string());
  auto server = start_server({{std::string("v"), std::string("db")}});
  ASSERT_TRUE(server);
  std::vector<std::string> before;
  // A snapshot of the raw environment, entry by entry, to compare after the connection test.
  for (char** e = environ; *e != nullptr; ++e) {
    before.emplace_back(*e);
  }
  EXPECT_EQ(call(m_app, "test_connection", connection_args(server->port())).value,
            json("Verbunden mit v (Datenbank: db)"));
  std::vector<std::string> after;
  for (char** e = environ; *e != nullptr; ++e) {
    after.emplace_back(*e);
  }
  // The same entries in the same order mean no thread set or removed a variable during the test.
  EXPECT_EQ(after, before);
  EXPECT_TRUE(fs::is_empty(tmp));
}
