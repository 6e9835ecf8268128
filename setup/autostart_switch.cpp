/*
 * Turns launch at login on or off through the App's plug-in operations, and tells whether the
 * running process came from such a launch. Enabling first lets the plug-in write its entry, then
 * overwrites that entry with the quoted executable path followed by "--autostart"; disabling only
 * removes the entry. Every failure is logged and swallowed. The same argument constant is written
 * into the entry and searched for at start, so the two stay in step.
 */
#include "setup/autostart_switch.hpp"

#include "common/log.hpp"
#include "platform/autostart.hpp"
#include "platform/process.hpp"

namespace {

constexpr std::string_view k_autostart_argument = "--autostart";

void report(std::string_view message) {
  log_line_with_prefix(k_setup_log_prefix, message);
}

// The plug-in writes the bare path, which breaks at the first blank in it; the entry is therefore
// rewritten at once with the path quoted.
void rewrite_with_quoted_path() {
  const auto exe = platform::executable_path();
  if (!exe) {
    report("Autostart-Fix: current_exe() fehlgeschlagen: " + exe.error());
    return;
  }
  const std::string exec_value =
      platform::quote_exec_argument(exe->string()) + " " + std::string(k_autostart_argument);
  const auto folder = platform::AutostartFolder::open();
  if (!folder) {
    report("Autostart-Fix: Run-Key nicht zu öffnen: " + folder.error());
    return;
  }
  if (auto written = folder->write_entry(exec_value); !written) {
    report("Autostart-Fix: set_value fehlgeschlagen: " + written.error());
  }
}

} // namespace

void set_autostart(App& app, bool enabled) {
  if (!enabled) {
    if (auto disabled = app.autostart_disable(); !disabled) {
      report("Autostart konnte nicht entfernt werden: " + disabled.error());
    }
    return;
  }
  if (auto done = app.autostart_enable(); !done) {
    report("Autostart konnte nicht gesetzt werden: " + done.error());
    return;
  }
  // Reached only when enabling succeeded; a failed enable leaves the rewrite out.
  rewrite_with_quoted_path();
}

bool has_autostart_argument(std::span<const std::string> arguments) {
  for (const auto& argument : arguments) {
    if (argument == k_autostart_argument) {
      return true;
    }
  }
  return false;
}

bool started_by_autostart() {
  return has_autostart_argument(platform::process_arguments());
}
