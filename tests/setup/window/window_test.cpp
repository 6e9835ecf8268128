// The window shell and the setup program in a real window: run under Xvfb (xvfb-run), each test
// in a network namespace of its own where one is available, so that the single-instance socket
// of a test meets neither another test nor a program the developer runs.
#include "platform/autostart.hpp"
#include "tests/setup/desktop_entry.hpp"
#include "tests/setup/window/x11_window.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <glib.h>
#include <mutex>
#include <net/if.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

constexpr const char* k_title = "Zelvo AI Bridge — Einrichtung";
const fs::path k_program = ZELVOAIBRIDGE;
const fs::path k_probe = SHELL_PROBE;
const fs::path k_artefacts = ARTEFACT_DIR;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A started program; killed at the end of the test if it still runs.
class Process {
public:
  Process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) {
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return m_pid; }
  // The exit status, once the program has ended within `limit`; -signal when it was killed.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    wait_until(
        [this] {
          int status = 0;
          if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          }
          return m_status.has_value();
        },
        limit);
    return m_status;
  }
  bool running() { return !wait(0ms); }
  void kill_hard() {
    ::kill(m_pid, SIGKILL);
    wait(5s);
  }

private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// Counts the completed reads of one file: the program reads config.json once at start and once
// for each load_config of the page.
class ReadCounter {
public:
  ReadCounter(const fs::path& folder, std::string name) : m_name(std::move(name)) {
    fs::create_directories(folder);
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(m_fd, folder.c_str(), IN_CLOSE_NOWRITE);
  }
  ~ReadCounter() { ::close(m_fd); }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && m_name == event->name) {
          ++m_count;
        }
        p += sizeof(inotify_event) + event->len;
      }
    }
    return m_count;
  }

private:
  int m_fd = -1;
  std::string m_name;
  int m_count = 0;
};

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
      out.append(buffer.data(), n);
    }
    ::pclose(pipe);
  }
  return out;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

std::vector<unsigned long> visible_windows(const std::string& title) {
  std::vector<unsigned long> ids;
  std::istringstream lines(run_output("xdotool search --onlyvisible --name " +
                                      shell_quote("^" + title + "$") + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    ids.push_back(std::stoul(line));
  }
  return ids;
}

std::optional<unsigned long> wait_for_window(const std::string& title,
                                             std::chrono::milliseconds limit = 30s) {
  std::vector<unsigned long> ids;
  wait_until([&] { return !(ids = visible_windows(title)).empty(); }, limit);
  if (ids.empty()) {
    return std::nullopt;
  }
  return ids.front();
}

void close_window(unsigned long window) {
  ASSERT_TRUE(x11::request_close(window));
}

bool screenshot(unsigned long window, const fs::path& file) {
  return std::system(
             ("import -window " + std::to_string(window) + " " + shell_quote(file) + " 2>/dev/null")
                 .c_str()) == 0;
}

// Pixels that differ between two images (ImageMagick's absolute-error count).
long pixel_difference(const fs::path& a, const fs::path& b) {
  const std::string out =
      run_output("compare -metric AE " + shell_quote(a) + " " + shell_quote(b) + " null: 2>&1");
  try {
    return std::stol(out);
  } catch (...) {
    return -1;
  }
}

long unique_colours(const fs::path& file) {
  try {
    return std::stol(run_output("identify -format %k " + shell_quote(file) + " 2>/dev/null"));
  } catch (...) {
    return 0;
  }
}

// Waits until the page has painted (more than the background colour shows) and two screenshots
// in a row agree.
bool wait_for_steady_picture(unsigned long window, const fs::path& file) {
  const fs::path previous = file.string() + ".before.png";
  bool steady = wait_until(
      [&] {
        std::error_code ec;
        fs::rename(file, previous, ec);
        std::this_thread::sleep_for(300ms);
        return screenshot(window, file) && unique_colours(file) > 1 && fs::exists(previous) &&
               pixel_difference(previous, file) == 0;
      },
      20s);
  fs::remove(previous);
  return steady;
}

std::string config_with(const std::string& members) {
  return "{" + members + "}";
}

class WindowTest : public testing::Test {
protected:
  void SetUp() override {
    m_home.set_env("XDG_CACHE_HOME", (m_home.root() / ".cache").string());
    m_home.set_env("XDG_RUNTIME_DIR", std::nullopt);
    // Should anything reach for the cloud service, it finds a closed port on this machine.
    m_home.set_env("ZELVOAI_API_BASE_URL", "http://127.0.0.1:1/api");
  }

  fs::path file(const std::string& name) const { return m_home.root() / name; }
  fs::path entry() const {
    return m_home.config_home() / "autostart" / "com.morvent.zelvoaibridge.desktop";
  }
  void write_config(const std::string& json) { m_home.write_file(m_home.config_file(), json); }
  std::unique_ptr<Process> start(const fs::path& program, std::vector<std::string> args,
                                 const std::string& name) {
    args.insert(args.begin(), program.string());
    return std::make_unique<Process>(args, file(name + ".out"), file(name + ".err"));
  }
  std::string output_of(const std::string& name) { return read_file(file(name + ".out")); }
  std::string errors_of(const std::string& name) { return read_file(file(name + ".err")); }

  TempHome m_home;
};

// ---- The shell itself, with a page of its own ------------------------------------------------

// A fresh network namespace starts with its loopback interface down.
void bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && !(request.ifr_flags & IFF_UP)) {
    request.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &request);
  }
  ::close(fd);
}

// A page of another origin on 127.0.0.1 that tries the bridge and posts back what it got.
class ForeignSite {
public:
  ForeignSite() {
    bring_loopback_up();
    m_server.Get("/foreign", [](const httplib::Request&, httplib::Response& res) {
      // After its try it leads the view back to the program's page, which must not work either.
      res.set_content(R"(<!doctype html><script>
        window.webkit.messageHandlers.zelvo.postMessage({ command: "echo", args: {} })
          .then((a) => fetch("/result", { method: "POST", body: JSON.stringify(a) }),
                (e) => fetch("/result", { method: "POST", body: JSON.stringify({ thrown: String(e) }) }))
          .then(() => { location.href = "zelvo://localhost/index.html"; });
        </script>)",
                      "text/html");
    });
    m_server.Post("/result", [this](const httplib::Request& req, httplib::Response&) {
      const std::lock_guard lock(m_mutex);
      m_result = req.body;
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~ForeignSite() {
    m_server.stop();
    m_thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/foreign"; }
  std::optional<std::string> result() {
    const std::lock_guard lock(m_mutex);
    return m_result;
  }

private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::optional<std::string> m_result;
};

std::optional<nlohmann::json> finding(const std::string& output, const std::string& tag) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag + " ", 0) == 0) {
      return nlohmann::json::parse(line.substr(tag.size() + 1), nullptr, false);
    }
  }
  return std::nullopt;
}

TEST_F(WindowTest, BridgeSettlesEveryCallOnceWithTheExactValue) {
  // A stand-in for the system browser: records what it is asked to open.
  const fs::path browser = file("fake-browser");
  m_home.write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$HOME/browser.log\"\n");
  fs::permissions(browser, fs::perms::owner_all);
  m_home.write_file(m_home.root() / ".local/share/applications/zelvo-fake-browser.desktop",
                    "[Desktop Entry]\nType=Application\nName=Fake\nExec=" + browser.string() +
                        " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  m_home.write_file(m_home.config_home() / "mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/https=zelvo-fake-browser.desktop\n"
                    "x-scheme-handler/http=zelvo-fake-browser.desktop\n");

  ForeignSite foreign;
  auto probe = start(k_probe, {foreign.url()}, "probe");
  const auto window = wait_for_window("Zelvo Shell Probe");
  ASSERT_TRUE(window) << errors_of("probe");
  std::optional<nlohmann::json> report;
  ASSERT_TRUE(
      wait_until([&] { return (report = finding(output_of("probe"), "REPORT")).has_value(); }, 30s))
      << output_of("probe") << errors_of("probe");
  const nlohmann::json& r = *report;
  EXPECT_EQ(r["echo"],
            nlohmann::json::parse(
                R"({"ok":true,"value":{"list":[1,null,true],"n":1.5,"text":"ä „x\" — ß"}})"));
  EXPECT_EQ(r["fail"], nlohmann::json::parse(R"({"ok":false,"error":"Fehler „x\" — genau so"})"));
  EXPECT_EQ(r["later"], nlohmann::json::parse(R"({"ok":true,"value":"spät"})")); // worker thread
  EXPECT_EQ(r["later_error"], nlohmann::json::parse(R"({"ok":false,"error":"später Fehler"})"));
  EXPECT_EQ(r["twice"], nlohmann::json::parse(R"({"ok":true,"value":"erste"})")); // first one wins
  EXPECT_EQ(r["dropped"],
            nlohmann::json::parse(R"({"ok":false,"error":"Command dropped was not answered"})"));
  EXPECT_EQ(r["no_args"], nlohmann::json::parse(R"({"ok":true,"value":{}})"));
  EXPECT_EQ(r["not_a_call"],
            nlohmann::json::parse(R"({"ok":false,"error":"Ungültiger Befehlsaufruf"})"));
  // Exceptions in handlers, posted work and file serving end neither the call nor the program.
  EXPECT_EQ(r["throws"], nlohmann::json::parse(
                             R"({"ok":false,"error":"Seitenaufruf abgebrochen: Probe-Ausnahme"})"));
  EXPECT_EQ(r["answered_then_throws"], nlohmann::json::parse(R"({"ok":true,"value":"vorher"})"));
  EXPECT_EQ(r["after_posted_throw"], nlohmann::json::parse(R"({"ok":true,"value":"weiter"})"));
  EXPECT_EQ(r["file_that_throws"], "fehlgeschlagen");
  EXPECT_THAT(errors_of("probe"),
              testing::AllOf(
                  HasSubstr("[zelvoaibridge] Seitenaufruf abgebrochen: Probe-Ausnahme\n"),
                  HasSubstr("[zelvoaibridge] Seitenaufruf abgebrochen: Probe danach\n"),
                  HasSubstr("[zelvoaibridge] Aufgabe im Fenster abgebrochen: Probe im Fenster\n"),
                  HasSubstr("[zelvoaibridge] Seitendatei nicht lieferbar: Probe beim Liefern\n")));
  EXPECT_EQ(r["secure"], true); // the scheme counts as secure: the clipboard API is there
  EXPECT_EQ(r["background"], "rgb(245, 247, 250)"); // the style sheet came as text/css
  EXPECT_EQ(r["location"], "zelvo://localhost/index.html");

  // A real click: the clipboard is written from a user gesture, and the link with a new-window
  // target goes to the system browser instead of a second window.
  ASSERT_EQ(
      std::system(
          ("xdotool mousemove --window " + std::to_string(*window) + " 200 150 click 1").c_str()),
      0);
  std::optional<nlohmann::json> clip;
  ASSERT_TRUE(
      wait_until([&] { return (clip = finding(output_of("probe"), "CLIP")).has_value(); }, 10s));
  EXPECT_EQ((*clip)["ok"], true) << clip->dump();
  EXPECT_EQ(run_output("xclip -o -selection clipboard 2>/dev/null"), "zelvo-clipboard-probe");
  EXPECT_TRUE(wait_until([&] { return fs::exists(file("browser.log")); }, 10s));
  EXPECT_EQ(read_file(file("browser.log")), "https://127.0.0.1:49151/zelvo-probe\n");
  EXPECT_EQ(run_output("xdotool search --onlyvisible --pid " + std::to_string(probe->pid()) +
                       " 2>/dev/null | wc -l"),
            "1\n"); // no second window

  // The page of another origin reaches no command of the program.
  std::optional<std::string> refused;
  ASSERT_TRUE(wait_until([&] { return (refused = foreign.result()).has_value(); }, 10s));
  EXPECT_EQ(nlohmann::json::parse(*refused, nullptr, false),
            nlohmann::json::parse(R"({"ok":false,"error":"Command echo not allowed by ACL"})"));
  std::this_thread::sleep_for(2s); // time for the way back, which must stay closed
  const std::string output = output_of("probe");
  EXPECT_EQ(output.find("REPORT"), output.rfind("REPORT")) << output; // the page ran once only
  size_t echoes = 0;
  for (size_t at = output.find("ECHO\n"); at != std::string::npos;
       at = output.find("ECHO\n", at + 1)) {
    ++echoes;
  }
  EXPECT_EQ(echoes, 2u); // the page's own two, not the foreign one

  close_window(*window);
  EXPECT_EQ(probe->wait(10s), 0);
  EXPECT_THAT(output_of("probe"), HasSubstr("END closed"));
}

// ---- The setup program -------------------------------------------------------------------

TEST_F(WindowTest, ProgramShowsItsPageAndEndsWithZeroWhenClosed) {
  write_config(config_with(R"("cloud_access": false)"));
  ReadCounter reads(m_home.settings_dir(), "config.json");
  auto program = start(k_program, {}, "program");
  const auto window = wait_for_window(k_title);
  ASSERT_TRUE(window) << errors_of("program");
  const x11::WindowFacts geometry = x11::window_facts(*window);
  EXPECT_EQ(geometry.width, 760);
  EXPECT_EQ(geometry.height, 720);
  ASSERT_GE(geometry.icon.size(), 2u + 32 * 32);
  EXPECT_EQ(geometry.icon[0], 32);
  EXPECT_EQ(geometry.icon[1], 32);

  // Start-up read and the page's load_config.
  EXPECT_TRUE(wait_until([&] { return reads.count() >= 2; }, 30s)) << reads.count();
  const fs::path picture = k_artefacts / "zelvoaibridge_window.png";
  EXPECT_TRUE(wait_for_steady_picture(*window, picture));

  close_window(*window);
  EXPECT_EQ(program->wait(10s), 0);
  // With cloud_access off and no entry, the removal fails on every start: one line.
  EXPECT_THAT(errors_of("program"),
              HasSubstr("[zelvoaibridge] Autostart konnte nicht entfernt werden: " +
                        entry().string() + ": No such file or directory\n"));
  EXPECT_THAT(errors_of("program"), Not(HasSubstr("Cloud-Zugang"))); // no relay while it is off
}

TEST_F(WindowTest, PageShowsWhatLoadConfigAnswered) {
  // Before an answer the page shows one default card; three connections can only come from the
  // program's answer.
  const auto picture_of = [&](const std::string& config, const std::string& name) {
    write_config(config);
    ReadCounter reads(m_home.settings_dir(), "config.json");
    auto program = start(k_program, {}, name);
    const auto window = wait_for_window(k_title);
    EXPECT_TRUE(window) << errors_of(name);
    EXPECT_TRUE(wait_until([&] { return reads.count() >= 2; }, 30s));
    const fs::path picture = k_artefacts / (name + ".png");
    EXPECT_TRUE(window && wait_for_steady_picture(*window, picture));
    if (window) {
      close_window(*window);
    }
    EXPECT_EQ(program->wait(10s), 0);
    return picture;
  };
  const fs::path plain = picture_of("{}", "page_default");
  const fs::path three = picture_of(
      R"({"connections": [
           {"name": "Hauptmandant", "mssql": {"host": "127.0.0.1", "username": "sa"}},
           {"name": "Zweiter Mandant", "mssql": {"host": "127.0.0.2", "username": "sa"}},
           {"name": "Dritter Mandant", "mssql": {"host": "127.0.0.3", "username": "sa"}}]})",
      "page_three_connections");
  EXPECT_GT(pixel_difference(plain, three), 1000);
}

TEST_F(WindowTest, StartAtLoginStaysHiddenUntilAnotherStart) {
  const std::string password = "Geheim-Passwort-42";
  write_config(config_with(R"("cloud_access": true, "connections": [{"name": "Haupt", "mssql":
      {"host": "127.0.0.1", "username": "sa", "password": ")" +
                           password + R"("}}])"));
  ReadCounter reads(m_home.settings_dir(), "config.json");
  auto first = start(k_program, {"--autostart"}, "first");

  // The page loads all the same, in the hidden window.
  ASSERT_TRUE(wait_until([&] { return reads.count() >= 2; }, 30s)) << errors_of("first");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(visible_windows(k_title).empty());
  ASSERT_TRUE(first->running());
  EXPECT_EQ(read_file(entry()), "[Desktop Entry]\nType=Application\nName=Zelvo AI Bridge\nExec=" +
                                    platform::quote_exec_argument(k_program.string()) +
                                    " --autostart\n");

  // A later start, even one at login, hands over and brings the window up.
  auto second = start(k_program, {"--autostart"}, "second");
  EXPECT_EQ(second->wait(10s), 0) << errors_of("second");
  const auto window = wait_for_window(k_title, 5s);
  ASSERT_TRUE(window);
  EXPECT_TRUE(first->running());

  // With cloud_access on, the start at login also started one relay per connection; the
  // service address of this test is a closed local port, so each claim fails and is logged.
  ASSERT_TRUE(wait_until(
      [&] { return errors_of("first").find("Abholung fehlgeschlagen") != std::string::npos; },
      10s));
  EXPECT_THAT(errors_of("first"), HasSubstr("[zelvoai-mcp] Cloud-Zugang „Haupt\" aktiv — warte "
                                            "auf Anfragen aus dem Browser.\n"));
  EXPECT_THAT(errors_of("first"), HasSubstr("[zelvoai-mcp] Cloud-Zugang „Haupt\": Abholung "
                                            "fehlgeschlagen ("));

  close_window(*window);
  EXPECT_EQ(first->wait(10s), 0);
  for (const auto& text :
       {errors_of("first"), errors_of("second"), output_of("first"), read_file(entry())}) {
    EXPECT_THAT(text, Not(HasSubstr(password)));
  }
}

TEST_F(WindowTest, KilledInstanceDoesNotBlockTheNextStart) {
  write_config("{}");
  auto killed = start(k_program, {}, "killed");
  ASSERT_TRUE(wait_for_window(k_title)) << errors_of("killed");
  killed->kill_hard();

  auto next = start(k_program, {}, "next");
  const auto window = wait_for_window(k_title);
  ASSERT_TRUE(window) << errors_of("next");
  EXPECT_TRUE(next->running()); // it runs on its own, it did not hand over to a ghost
  close_window(*window);
  EXPECT_EQ(next->wait(10s), 0);
}

TEST_F(WindowTest, ProgramInAFolderWithBlanksWritesAQuotedEntry) {
  const fs::path folder = m_home.root() / "Mein Programm" / "$HOME \"q\" `id` 100%";
  fs::create_directories(folder);
  const fs::path copy = folder / "zelvoaibridge";
  fs::copy_file(k_program, copy);
  write_config(config_with(R"("cloud_access": true)"));
  auto program = start(copy, {}, "copy");
  const auto window = wait_for_window(k_title);
  ASSERT_TRUE(window) << errors_of("copy");

  // Read back as a desktop session does; the command is the copied program, unbroken.
  EXPECT_THAT(desktop_exec_argv(entry()), testing::ElementsAre(copy.string(), "--autostart"));

  close_window(*window);
  EXPECT_EQ(program->wait(10s), 0);
}

// The client entry as a user copies it: a real key press on "In die Zwischenablage", which is the
// page's last button but one ("Speichern" is the last), so two steps back from the page's end.
std::string copied_client_entry(unsigned long window) {
  const std::string id = std::to_string(window);
  // Xvfb runs no window manager: the keys go to the window under the pointer.
  std::system(("xdotool mousemove --window " + id + " 380 20").c_str());
  std::system(("xdotool key --delay 50 shift+Tab shift+Tab space"));
  std::string copied;
  wait_until(
      [&] { return !(copied = run_output("xclip -o -selection clipboard 2>/dev/null")).empty(); },
      5s);
  return copied;
}

// The first line that `command` writes for an initialize request on its stdin.
std::string answer_to_initialize(const std::string& command) {
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})";
  const std::string out = run_output("printf '%s\\n' " + shell_quote(request) + " | timeout 10 " +
                                     shell_quote(command) + " 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

TEST_F(WindowTest, ClientEntryNamesTheServerBesideTheProgramInTheBuildTreeAndInstalled) {
  const fs::path prefix = m_home.root() / "Zelvo Präfix";
  const std::string installed =
      run_output(shell_quote(CMAKE_PROGRAM) + " --install " + shell_quote(BUILD_DIR) +
                 " --prefix " + shell_quote(prefix.string()) + " 2>&1");
  const fs::path installed_program = prefix / "bin" / "zelvoaibridge";
  ASSERT_TRUE(fs::exists(installed_program)) << installed;

  write_config("{}");
  for (const fs::path& program : {k_program, installed_program}) {
    SCOPED_TRACE(program.string());
    ReadCounter reads(m_home.settings_dir(), "config.json");
    auto started = start(program, {}, "entry");
    const auto window = wait_for_window(k_title);
    ASSERT_TRUE(window) << errors_of("entry");
    // All three start-up answers drawn: load_config has read the file and the picture stands.
    EXPECT_TRUE(wait_until([&] { return reads.count() >= 2; }, 30s));
    EXPECT_TRUE(wait_for_steady_picture(*window, k_artefacts / "client_entry.png"));

    const std::string copied = copied_client_entry(*window);
    const nlohmann::json entry = nlohmann::json::parse(copied, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << copied;
    const std::string command = entry["mcpServers"]["zelvo-ai-bridge"]["command"];
    EXPECT_EQ(fs::path(command), program.parent_path() / "zelvoai-mcp");
    // The path the AI client is given starts a server that answers, from whatever folder.
    const nlohmann::json answer =
        nlohmann::json::parse(answer_to_initialize(command), nullptr, false);
    EXPECT_EQ(answer["id"], 1) << answer;
    EXPECT_EQ(answer["result"]["serverInfo"]["name"], "zelvo-ai-bridge") << answer;

    close_window(*window);
    EXPECT_EQ(started->wait(10s), 0);
  }

  // The desktop entry starts the installed program and names the installed icons.
  const fs::path desktop_entry = prefix / "share/applications/com.morvent.zelvoaibridge.desktop";
  EXPECT_THAT(desktop_exec_argv(desktop_entry), testing::ElementsAre(installed_program.string()));
  EXPECT_THAT(read_file(desktop_entry), HasSubstr("\nIcon=com.morvent.zelvoaibridge\n"));
  for (const char* size : {"32x32", "128x128"}) {
    EXPECT_TRUE(
        fs::exists(prefix / "share/icons/hicolor" / size / "apps/com.morvent.zelvoaibridge.png"))
        << size;
  }
}

TEST_F(WindowTest, StartWithoutADisplayEndsWith101) {
  m_home.set_env("DISPLAY", std::nullopt);
  m_home.set_env("WAYLAND_DISPLAY", std::nullopt);
  write_config("{}");
  auto program = start(k_program, {}, "headless");
  EXPECT_EQ(program->wait(20s), 101);
  EXPECT_THAT(errors_of("headless"), StartsWith("Fenster konnte nicht gestartet werden: "));
}

} // namespace
