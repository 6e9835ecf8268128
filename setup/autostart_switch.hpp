#pragma once
#include "setup/app.hpp"

#include <span>
#include <string>

// Makes launch at login follow `enabled` (the cloud_access switch): on, the launch-at-login
// plug-in's entry is written and then rewritten with the quoted program path and "--autostart";
// off, the entry is removed. Never fails towards the caller: each failure is one
// "[zelvoaibridge] ..." line on stderr. UI thread only.
void set_autostart(App& app, bool enabled);

// Whether this process was started at login: one of its command-line arguments (the program's
// own path included) is exactly "--autostart". Reads /proc/self/cmdline.
bool started_by_autostart();

// The same test over a given argument list.
bool has_autostart_argument(std::span<const std::string> arguments);
