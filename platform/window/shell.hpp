#pragma once
#include "common/result.hpp"
#include "platform/page_value.hpp"
#include "platform/window/single_instance.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

// The window shell: one window with an embedded web view that shows the program's page from its
// built-in files, carries the page's command calls to the program and their answers back, and
// keeps the program to one instance per user. One shell per process.
namespace platform {

// The window as the manifest describes it.
struct WindowSettings {
  std::string label;
  std::string title;
  std::string url = "index.html"; // a path of the built-in page files
  double width = 800;
  double height = 600;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// An image as 8-bit RGBA pixels, rows without padding.
struct IconPixels {
  unsigned width = 0;
  unsigned height = 0;
  std::string_view rgba;
};

// One file served to the page.
struct ServedFile {
  std::string content_type;
  std::string body;
};

// A page call's PageReply (platform/page_value.hpp) is callable from any thread; the answer reaches
// the page from the UI thread. Only the first call counts; a call that is never settled is
// answered with an error when its last copy is dropped.

struct ShellOptions {
  std::string identifier; // names the single-instance socket
  WindowSettings window;
  std::string background_color = "#ffffff"; // shown before the page's first paint
  IconPixels icon;
  // The file for a request path of the page ("/index.html"); a failure fails the request.
  std::function<Result<ServedFile>(std::string_view path)> serve_file;
  // Every command call of the page, on the UI thread; `args` is an object.
  std::function<void(std::string_view command, const nlohmann::json& args, PageReply reply)>
      on_page_call;
  // A later start of the program, on the UI thread.
  std::function<void(SecondStart)> on_second_start;
  // Once, on the UI thread, after the window exists (hidden or not) and before the event loop.
  std::function<void()> on_setup;
};

enum class ShellEnd {
  window_closed, // the window was closed; the event loop has ended
  handed_over,   // another instance runs and has taken this start over
};

// Claims the single instance (or hands this start over), opens the display, creates the window
// from `options.window`, loads its page, calls on_setup and runs the event loop until the window
// is closed. Fails with the shell's own description when any of that cannot be done.
[[nodiscard]] Result<ShellEnd> run_shell(ShellOptions options);

// A window of the running shell. UI thread only.
class Window {
public:
  virtual ~Window() = default;
  // Maps the window (a hidden window becomes visible).
  [[nodiscard]] virtual Result<void> show() = 0;
  // Restores it when minimised.
  [[nodiscard]] virtual Result<void> unminimize() = 0;
  // Raises it and gives it the input focus.
  [[nodiscard]] virtual Result<void> set_focus() = 0;
};

// The window with this label; nothing when there is none or it has been closed. UI thread only.
Window* find_window(std::string_view label);

// Runs `work` on the UI thread (the default GLib main context); callable from any thread. Work
// posted after the event loop has ended never runs.
void post_to_ui(std::function<void()> work);

} // namespace platform
