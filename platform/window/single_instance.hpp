#pragma once
#include "common/result.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// One running instance per signed-in user. The first instance listens on the abstract Unix
// socket "\0<identifier>.<uid>"; a later start connects, hands over its arguments and working
// directory and waits for an acknowledgement. Abstract sockets vanish with the process that
// holds them, so a killed instance leaves nothing behind that could block the next start.
namespace platform {

// What a later start hands to the running instance.
struct SecondStart {
  std::vector<std::string> arguments;
  std::string working_directory;
  bool operator==(const SecondStart&) const = default;
};

class SingleInstance {
public:
  // The other instance has been told about this start and acknowledged it.
  struct HandedOver {};
  using Claim = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // Becomes the instance for this user, or hands `start` to the one that already runs. Fails when
  // the socket cannot be set up, when the listener belongs to another user, or when the running
  // instance does not acknowledge within `ack_timeout`.
  [[nodiscard]] static Result<Claim>
  claim(std::string_view identifier, const SecondStart& start,
        std::chrono::milliseconds ack_timeout = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts later starts from the default GLib main context: each one from a process of this
  // user calls `on_second_start` there, then gets its acknowledgement. Connections from other
  // users are closed unanswered. Call once.
  void watch(std::function<void(SecondStart)> on_second_start);

  struct Listener; // the listening socket and its main-loop watch

private:
  explicit SingleInstance(std::unique_ptr<Listener> listener);
  std::unique_ptr<Listener> m_listener;
};

} // namespace platform
