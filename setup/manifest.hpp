#pragma once
#include "common/result.hpp"
#include "setup/file_table.hpp"
#include "setup/window_icon.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The setup program's fixed description of itself, handed to the window shell at start: identity,
// its one window, where the page comes from, the page files, package information, the window
// icon, the updater's settings and the access rules for commands called from the page.

// A version "major.minor.patch".
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// Parses "major.minor.patch" (decimal numbers without leading zeros, nothing else).
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// An absolute URL taken apart.
struct ParsedUrl {
  std::string text; // normalised form
  std::string scheme;
  std::string host;
  uint16_t port = 0; // 0: the scheme's default
  std::string path;
};

// Parses an absolute URL (libcurl's URL parser).
Result<ParsedUrl> parse_url(std::string_view text);

// One window of the window list. Settings not named in the manifest keep the shell's defaults.
struct WindowConfig {
  std::string label;
  std::string url = "index.html"; // a path of the built-in file table
  std::string title = "Zelvo AI Bridge";
  double width = 800;
  double height = 600;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;
  bool drag_drop_enabled = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
};

struct BuildConfig {
  ParsedUrl dev_url;         // carried; the program always loads the built-in page
  std::string frontend_dist; // where the built page came from
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins; // per plug-in settings object, by plug-in name
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// The built-in file table as the context carries it.
struct PageAssets {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_hashes;
};

// The grants that let the page call commands of the shell and its plug-ins. The program declares
// no permission list for its own commands, so those pass without a grant.
struct AccessAuthority {
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::map<std::string, std::vector<std::string>> command_scopes;
  std::vector<std::string> global_scopes;
  bool app_declares_permissions = false;

  // Whether a shell or plug-in command may run for the window `window_label`.
  bool grants(std::string_view command, std::string_view window_label) const;
};

struct ApplicationContext {
  AppConfig config;
  PageAssets assets;
  RgbaImage default_window_icon;
  PackageInfo package_info;
  AccessAuthority authority;
};

// The built-in file table of this build.
PageAssets built_in_page_assets();

// Builds the context from the fixed values; fails only when a built-in constant does not parse.
Result<ApplicationContext> generate_context(PageAssets assets);

// The context thread's body.
Result<ApplicationContext> context_thread_body(PageAssets assets);

inline constexpr std::size_t k_context_stack_bytes = 8 * 1024 * 1024;

// Runs context_thread_body on a thread of its own with a `stack_bytes` stack and waits for it.
// Fails with "unable to create thread with 8MiB stack: {system error}" when the thread cannot be
// created, and with a line saying that the context failed during its creation when the body fails.
Result<ApplicationContext> build_context_on_thread(PageAssets assets,
                                                   std::size_t stack_bytes = k_context_stack_bytes);
