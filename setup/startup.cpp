#include "setup/startup.hpp"

#include "common/log.hpp"
#include "core/config.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "relay/worker.hpp"
#include "setup/autostart_switch.hpp"
#include "setup/commands.hpp"
#include "setup/file_table.hpp"
#include "setup/manifest.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

constexpr const char* k_main_window = "main";
// The page's background, so that no other colour shows before its first paint.
constexpr const char* k_page_background = "#f5f7fa";

// The application handle of the running window.
class ShellApp final : public WindowApp {
public:
  ShellApp() : m_launch_at_login({"--autostart"}) {}

  std::optional<std::filesystem::path> resource_dir() const override {
    const auto exe = platform::current_exe();
    if (!exe) {
      return std::nullopt;
    }
    return exe->parent_path();
  }
  Result<void> autostart_enable() override { return m_launch_at_login.enable(); }
  Result<void> autostart_disable() override { return m_launch_at_login.disable(); }
  void post_to_ui(std::function<void()> work) override { platform::post_to_ui(std::move(work)); }
  platform::Window* window(std::string_view label) override { return platform::find_window(label); }

private:
  platform::LaunchAtLogin m_launch_at_login;
};

// Ends the process without running static destructors: connection tests and relay tasks may
// still be running on their own threads and must not find their statics torn down under them.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// One step of the start-up hook; an exception there is logged and stops only this step.
template <typename Step> void guarded(const char* what, Step&& step) noexcept {
  try {
    step();
  } catch (...) {
    log_exception(k_setup_log_prefix, what, std::current_exception());
  }
}

[[noreturn]] void fail_start(const std::string& line, int status) {
  log_line_with_prefix("", line);
  end_process(status);
}

Result<platform::ServedFile> serve_page_file(std::string_view path) {
  const EmbeddedFile* file = find_page_file(path);
  if (file == nullptr) {
    return fail("Seitendatei nicht gefunden: " + std::string(path));
  }
  auto body = decode_page_file(*file);
  if (!body) {
    return fail(body.error());
  }
  return platform::ServedFile{std::string(file->content_type), std::move(*body)};
}

platform::WindowSettings window_settings(const WindowConfig& window) {
  platform::WindowSettings wanted;
  wanted.label = window.label;
  wanted.title = window.title;
  wanted.url = window.url;
  wanted.width = window.width;
  wanted.height = window.height;
  wanted.visible = window.visible;
  wanted.resizable = window.resizable;
  wanted.decorations = window.decorations;
  wanted.focus = window.focus;
  wanted.center = window.center;
  wanted.fullscreen = window.fullscreen;
  wanted.maximized = window.maximized;
  wanted.always_on_top = window.always_on_top;
  wanted.skip_taskbar = window.skip_taskbar;
  return wanted;
}

} // namespace

void app_setup(WindowApp& app) {
  // Never fails: an exception in one step (memory, a thread that cannot start) is logged and the
  // start goes on with the next, so that the window still comes up.
  std::optional<Config> config;
  guarded("Einstellungen beim Start nicht gelesen", [&] { config = resolve_config(); });
  if (config) {
    guarded("Autostart nicht angepasst", [&] { set_autostart(app, config->cloud_access); });
  }
  guarded("Fenster nicht gezeigt", [&] {
    if (!started_by_autostart()) {
      if (platform::Window* window = app.window(k_main_window)) {
        (void)window->show(); // a window that cannot be shown leaves the program running
      }
    }
  });
  // Each relay task gets its own copies and runs until the program ends; a change of
  // cloud_access takes effect at the next start.
  if (config && config->cloud_access) {
    guarded("Cloud-Zugang nicht gestartet", [&] { start_cloud_relays(*config); });
  }
}

void on_second_instance(WindowApp& app, const std::vector<std::string>& arguments,
                        const std::string& working_directory) {
  (void)arguments; // a later start only brings the window to the front, whatever it was given
  (void)working_directory;
  platform::Window* window = app.window(k_main_window);
  if (window == nullptr) {
    return;
  }
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void run() {
  // Lives until the process ends: page calls and worker threads hold on to it.
  static ShellApp app;

  auto context = build_context_on_thread(built_in_page_assets());
  if (!context) {
    fail_start(context.error(), 101);
  }
  const AppConfig& config = context->config;
  if (config.windows.empty()) {
    fail_start("Fenster konnte nicht gestartet werden: kein Fenster im Manifest", 101);
  }

  platform::ShellOptions options;
  options.identifier = config.identifier;
  options.window = window_settings(config.windows.front());
  options.background_color = k_page_background;
  options.icon = {context->default_window_icon.width, context->default_window_icon.height,
                  context->default_window_icon.pixels};
  options.serve_file = serve_page_file;
  options.on_page_call = [](std::string_view command, const nlohmann::json& args,
                            platform::PageReply reply) {
    route_page_call(app, command, args, std::move(reply));
  };
  options.on_second_start = [](platform::SecondStart start) {
    on_second_instance(app, start.arguments, start.working_directory);
  };
  options.on_setup = [] { app_setup(app); };

  const auto ended = platform::run_shell(std::move(options));
  if (!ended) {
    fail_start("Fenster konnte nicht gestartet werden: " + ended.error(), 101);
  }
  end_process(0);
}
