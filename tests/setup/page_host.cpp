// The setup page outside the window, for the browser tests: serves the page files on 127.0.0.1
// and carries the page's command calls (POST /__zelvo/invoke, {command, args}) to the real
// route_page_call. Settings live in a fresh temporary HOME. Prints one JSON line on stdout,
// {"port":N,"home":"...","sql_port":N}, then serves until stdin closes or SIGTERM.
//
//   page_host [--page-dir DIR] [--resource-dir PATH | --no-resource-dir] [--sample-sql]
//
// Without --page-dir the files come from the program's built-in file table (with it, from the
// page's source folder, for work on the page without a rebuild). --sample-sql starts
// the sample SQL Server with the login "sa"/"Geheim-1" and an answer to the connection test.
#include "common/json_writer.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "setup/app.hpp"
#include "setup/commands.hpp"
#include "setup/file_table.hpp"
#include "tests/sqlserver/sample_server.hpp"
#include "tests/support/temp_home.hpp"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the window's UI thread: runs the page's commands and the answers that worker
// threads hand back, one after another, as the window's event loop would.
class UiThread {
public:
  UiThread() : m_thread([this] { run(); }) {}
  ~UiThread() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back(std::move(work));
    }
    m_wake.notify_one();
  }

private:
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) {
          return;
        }
        work = std::move(m_queue.front());
        m_queue.pop_front();
      }
      work();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  bool m_stop = false;
  std::thread m_thread;
};

class HostApp : public App {
public:
  HostApp(UiThread& ui, std::optional<fs::path> resource_dir)
      : m_ui(ui), m_resource_dir(std::move(resource_dir)) {}
  std::optional<fs::path> resource_dir() const override { return m_resource_dir; }
  Result<void> autostart_enable() override { return m_launch.enable(); }
  Result<void> autostart_disable() override { return m_launch.disable(); }
  void post_to_ui(std::function<void()> work) override { m_ui.post(std::move(work)); }

private:
  UiThread& m_ui;
  std::optional<fs::path> m_resource_dir;
  platform::LaunchAtLogin m_launch{{"--autostart"}};
};

std::string answer_text(bool ok, const platform::PageValue& value) {
  return std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + value.text() +
         "}";
}

// One page call, answered when route_page_call settles it (bounded, so a lost answer shows up
// as a failed request instead of a hung test).
std::string invoke(UiThread& ui, HostApp& app, const std::string& body) {
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
      !request["command"].is_string()) {
    return answer_text(false, "Ungültiger Aufruf");
  }
  const std::string command = request["command"].get<std::string>();
  const json args = request.contains("args") ? request["args"] : json::object();
  auto settled = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  std::future<std::string> answer = settled->get_future();
  ui.post([&app, command, args, settled, once] {
    route_page_call(app, command, args, [settled, once](bool ok, platform::PageValue value) {
      std::call_once(*once, [&] { settled->set_value(answer_text(ok, value)); });
    });
  });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return answer_text(false, "Keine Antwort vom Befehl " + command);
  }
  return answer.get();
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string content_type_for(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") {
    return "text/html";
  }
  if (ext == ".js") {
    return "text/javascript";
  }
  if (ext == ".css") {
    return "text/css";
  }
  return "application/octet-stream";
}

void serve_file(const std::optional<fs::path>& page_dir, const httplib::Request& req,
                httplib::Response& res) {
  if (page_dir) {
    // The page's sources refer to /assets/index.js and /assets/index.css.
    std::string name = req.path == "/" ? "index.html" : fs::path(req.path).filename().string();
    if (name.empty() || name.find("..") != std::string::npos) {
      res.status = 404;
      return;
    }
    const fs::path file = *page_dir / name;
    if (auto bytes = read_whole(file)) {
      res.set_content(*bytes, content_type_for(file).c_str());
      return;
    }
    res.status = 404;
    return;
  }
  if (const EmbeddedFile* file = find_page_file(req.path)) {
    if (auto bytes = decode_page_file(*file)) {
      res.set_content(*bytes, std::string(file->content_type).c_str());
      return;
    }
    res.status = 500;
    return;
  }
  res.status = 404;
}

httplib::Server* g_server = nullptr;

void stop_on_signal(int) {
  if (g_server != nullptr) {
    g_server->stop();
  }
}

} // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> page_dir;
  std::optional<fs::path> resource_dir;
  if (auto exe = platform::current_exe()) {
    resource_dir = exe->parent_path();
  }
  bool sample_sql = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--page-dir" && i + 1 < argc) {
      page_dir = argv[++i];
    } else if (arg == "--resource-dir" && i + 1 < argc) {
      resource_dir = fs::path(argv[++i]);
    } else if (arg == "--no-resource-dir") {
      resource_dir.reset();
    } else if (arg == "--sample-sql") {
      sample_sql = true;
    } else {
      std::cerr << "page_host: unknown argument " << arg << "\n";
      return 2;
    }
  }

  TempHome home;
  json ready = json::object();
  ready["home"] = home.root().string();

  std::unique_ptr<sample_sql::SampleServer> sql;
  if (sample_sql) {
    sample_sql::ServerOptions options;
    options.users = {{"sa", "Geheim-1", "eazybusiness"}};
    options.databases = {"eazybusiness"};
    sample_sql::ResultStep answer;
    answer.columns = {{"version", sample_sql::SqlType::nvarchar, 4000},
                      {"db_name", sample_sql::SqlType::nvarchar, 128}};
    answer.rows = {
        {std::string("Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)\n\tOct  8 2022"),
         std::string("eazybusiness")}};
    sample_sql::Rule version;
    version.match = sample_sql::Match::exact;
    version.pattern = "SELECT @@VERSION AS version, DB_NAME() AS db_name";
    version.steps = {std::move(answer)};
    options.rules.push_back(std::move(version));
    // The query path wraps every reading statement in a transaction that it rolls back.
    options.rules.push_back(
        sample_sql::Rule{sample_sql::Match::regex,
                         "^(BEGIN TRANSACTION|IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION)$",
                         {}});
    auto started = sample_sql::SampleServer::start(std::move(options));
    if (!started) {
      std::cerr << "page_host: " << started.error() << "\n";
      return 1;
    }
    sql = std::move(*started);
    ready["sql_port"] = sql->port();
  }

  UiThread ui;
  HostApp app(ui, resource_dir);
  httplib::Server server;
  // One request per connection: a kept-alive connection of the browser would hold the end of the
  // host for the keep-alive timeout.
  server.set_keep_alive_max_count(1);
  server.Post("/__zelvo/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(invoke(ui, app, req.body), "application/json");
  });
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    serve_file(page_dir, req, res);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "page_host: cannot listen on 127.0.0.1\n";
    return 1;
  }
  ready["port"] = port;
  std::cout << json_writer::compact(ready) << std::endl;

  g_server = &server;
  std::signal(SIGTERM, stop_on_signal);
  std::signal(SIGINT, stop_on_signal);
  // The test that started the host ends it by closing stdin, also when it dies itself.
  std::thread watch_stdin([&server] {
    char c;
    while (std::cin.get(c)) {
    }
    server.stop();
  });
  watch_stdin.detach();
  server.listen_after_bind();
  return 0;
}
