#pragma once
#include "common/result.hpp"
#include "platform/page_value.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>

// What the page commands need of the running application (the window shell in the program, a
// small stand-in in the page tests).
class App {
public:
  virtual ~App() = default;
  // The folder that holds the program's resources: its own executable's folder; nothing when
  // unknown.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // The launch-at-login plug-in's basic operations (entry with the configured "--autostart").
  [[nodiscard]] virtual Result<void> autostart_enable() = 0;
  [[nodiscard]] virtual Result<void> autostart_disable() = 0;
  // Runs `work` later on the UI thread; worker threads hand their answers back through it.
  virtual void post_to_ui(std::function<void()> work) = 0;
};

using Reply = platform::PageReply;
