#pragma once
#include "core/config.hpp"
#include "relay/cloud_client.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What one job leaves behind: the audit outcome and what goes back to the service.
struct JobOutcome {
  std::string audit;
  std::optional<std::string> body;
  std::optional<std::string> error;
};

// Guard, write permission, then the query or the statement against the relay's own connection;
// nothing that the guard or allow_writes forbids reaches the database. A query's body holds as
// many rows as fit into `room` bytes once escaped into the delivery (body_room()).
JobOutcome run_job(const Config& config, const MssqlConfig& settings, const Job& job,
                   std::size_t room);

// What a job's body may take, escaped, so that its delivery stays within k_result_text_limit.
std::size_t body_room(std::string_view credential, std::string_view job_id);

struct RelayEnvironment {
  std::unique_ptr<HttpClient> http;
  std::string credential;
  // Waits between claims; answering false ends the task (only tests ever do).
  std::function<bool(std::chrono::seconds)> wait;
};

// The relay's real surroundings: libcurl with 20 s per request, the configured credential, sleep.
RelayEnvironment default_relay_environment();

// Claims jobs for one connection, runs them and delivers the results, for as long as `env.wait`
// lets it: 3 s after an empty claim, 30 s after a failed one, at once after a job.
void cloud_worker(Config config, Connection connection, RelayEnvironment env);

// Starts one detached relay thread per configured connection; they run until the program ends.
// A thread that cannot be started is logged and the others start all the same.
void start_cloud_relays(const Config& config);
