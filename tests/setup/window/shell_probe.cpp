// Test program: the window shell with a page of its own that exercises the command bridge in a
// real WebKit view. After the click test the page goes to the address given as the argument, a
// page of another origin. It prints one line per finding on stdout, for window_test to read:
//   REPORT {...}   the results of the page's calls, once the page has made them
//   CLIP {...}     after a real click on the page: what the clipboard write did
//   END <how>      when the shell has ended
// Some of its commands and files throw, as a fault in the program's own handlers would.
#include "platform/window/shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string g_foreign_url;

constexpr const char* k_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/probe.css">
<script src="/probe.js"></script></head>
<body><a id="link" href="https://127.0.0.1:49151/zelvo-probe" target="_blank">Klick</a></body></html>
)html";

constexpr const char* k_styles = R"css(
body { margin: 0; background: #f5f7fa; }
#link { display: block; width: 100vw; height: 100vh; }
)css";

// Each call is made on its own, so that one that hangs cannot hide the others' results.
constexpr const char* k_script = R"js(
const invoke = (command, args) =>
  window.webkit.messageHandlers.zelvo.postMessage({ command, args }).then((answer) =>
    answer.ok ? { ok: true, value: answer.value } : { ok: false, error: answer.error });
window.addEventListener("DOMContentLoaded", async () => {
  const report = {};
  window.onerror = (m) => invoke("step", "error " + m);
  await invoke("step", "start");
  report.echo = await invoke("echo", { text: "ä „x\" — ß", n: 1.5, list: [1, null, true] });
  report.fail = await invoke("fail", {});
  report.later = await invoke("later", {});
  report.later_error = await invoke("later_error", {});
  report.twice = await invoke("twice", {});
  report.dropped = await invoke("dropped", {});
  report.no_args = await window.webkit.messageHandlers.zelvo.postMessage({ command: "echo" });
  report.not_a_call = await window.webkit.messageHandlers.zelvo.postMessage("echo");
  report.throws = await invoke("throws", {});
  report.answered_then_throws = await invoke("answered_then_throws", {});
  report.after_posted_throw = await invoke("posted_throws", {});
  report.file_that_throws = await fetch("/throws").then(() => "geliefert", () => "fehlgeschlagen");
  report.secure = window.isSecureContext;
  report.background = getComputedStyle(document.body).backgroundColor;
  report.location = location.href;
  await invoke("report", report);
  document.getElementById("link").addEventListener("click", () => {
    navigator.clipboard.writeText("zelvo-clipboard-probe").then(
      () => invoke("clip", { ok: true }),
      (error) => invoke("clip", { ok: false, error: String(error) }))
      .then(() => invoke("foreign_url", {}))
      .then((answer) => {
        // Last, the view is led to a page of another origin, which then tries the bridge.
        if (answer.ok && answer.value) {
          location.href = answer.value;
        }
      });
  });
});
)js";

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Result<platform::ServedFile> serve(std::string_view path) {
  if (path == "/index.html") {
    return platform::ServedFile{"text/html", k_page};
  }
  if (path == "/probe.js") {
    return platform::ServedFile{"text/javascript", k_script};
  }
  if (path == "/probe.css") {
    return platform::ServedFile{"text/css", k_styles};
  }
  if (path == "/throws") {
    throw std::runtime_error("Probe beim Liefern");
  }
  return fail("nicht gefunden");
}

void on_call(std::string_view command, const nlohmann::json& args, platform::PageReply reply) {
  if (command == "echo") {
    print_line("ECHO");
    reply(true, args);
  } else if (command == "fail") {
    reply(false, "Fehler „x\" — genau so");
  } else if (command == "later" || command == "later_error") {
    // Answered from another thread, as a connection test is.
    std::thread([reply, ok = command == "later"] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reply(ok, ok ? "spät" : "später Fehler");
    }).detach();
  } else if (command == "twice") {
    reply(true, "erste");
    reply(true, "zweite");
    reply(false, "dritte");
  } else if (command == "throws") {
    throw std::runtime_error("Probe-Ausnahme");
  } else if (command == "answered_then_throws") {
    reply(true, "vorher");
    throw std::runtime_error("Probe danach");
  } else if (command == "posted_throws") {
    // Work on the UI thread that throws; the answer posted after it shows that the loop went on.
    platform::post_to_ui([] { throw std::runtime_error("Probe im Fenster"); });
    platform::post_to_ui([reply] { reply(true, "weiter"); });
  } else if (command == "dropped") {
    // The reply is dropped without an answer.
  } else if (command == "step") {
    print_line("STEP " + args.dump());
    reply(true, nullptr);
  } else if (command == "foreign_url") {
    reply(true, g_foreign_url);
  } else if (command == "report") {
    print_line("REPORT " + args.dump());
    reply(true, nullptr);
  } else if (command == "clip") {
    print_line("CLIP " + args.dump());
    reply(true, nullptr);
  } else {
    reply(false, "Command " + std::string(command) + " not found");
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    g_foreign_url = argv[1];
  }
  platform::ShellOptions options;
  options.identifier = "com.morvent.zelvoaibridge.probe." + std::to_string(::getpid());
  options.window.label = "main";
  options.window.title = "Zelvo Shell Probe";
  options.window.width = 400;
  options.window.height = 300;
  options.window.visible = true;
  options.background_color = "#f5f7fa";
  options.serve_file = serve;
  options.on_page_call = on_call;
  const auto ended = platform::run_shell(std::move(options));
  if (!ended) {
    print_line("END failed: " + ended.error());
    return 101;
  }
  print_line(*ended == platform::ShellEnd::window_closed ? "END closed" : "END handed over");
  return 0;
}
