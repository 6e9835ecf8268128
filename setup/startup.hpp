#pragma once
#include "platform/window/shell.hpp"
#include "setup/app.hpp"

#include <string>
#include <string_view>
#include <vector>

// The running window application as the start-up hook and the second-start callback see it: what
// the page commands need, and the windows.
class WindowApp : public App {
public:
  // The window with this label, or nothing when there is none (UI thread).
  virtual platform::Window* window(std::string_view label) = 0;
};

// Builds the window application (single instance, launch at login with "--autostart", the
// start-up hook, the shell's link handling, the updater's settings, the command handler), builds
// the application context on a thread with an 8 MiB stack, and runs the window until it is
// closed. Ends the process: 0 when the window is closed or a running instance took this start
// over, 101 when the start fails.
[[noreturn]] void run();

// The start-up hook, once, on the UI thread: resolves the configuration, makes launch at login
// follow cloud_access, and shows the window "main" unless the program was started with
// "--autostart". Never fails.
void app_setup(WindowApp& app);

// A later start of the program: shows, restores and focuses the window "main" (each step tried
// whatever the one before did). The later start's arguments and folder are not used.
void on_second_instance(WindowApp& app, const std::vector<std::string>& arguments,
                        const std::string& working_directory);
