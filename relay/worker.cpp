#include "relay/worker.hpp"

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "core/audit_log.hpp"
#include "core/guard.hpp"
#include "core/mssql_query.hpp"
#include "core/mssql_result.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

using nlohmann::json;

constexpr uint64_t k_job_timeout_secs = 60;
constexpr uint64_t k_job_row_cap = 1000;
constexpr std::chrono::seconds k_request_timeout{20};
constexpr std::chrono::seconds k_wait_after_empty{3};
constexpr std::chrono::seconds k_wait_after_failure{30};

JobOutcome failure(const std::string& e) {
  return {"Fehler: " + e, std::nullopt, e};
}

std::string result_body(const json& columns, const json& rows) {
  // Two keys in this order, which is also their byte order.
  return json_writer::compact(json{{"columns", columns}, {"rows", rows}});
}

// The body of as many of the result's rows, from the first on, as fit into `room` escaped bytes;
// `result` keeps just those. The body has no field to say that rows were left out, just as at
// the row cap.
std::string fitted_body(QueryResult& result, std::size_t room) {
  auto [kept, body] =
      json_writer::fitting_prefix(result.rows.size(), room, [&result](size_t count) {
        json rows = json::array();
        for (size_t i = 0; i < count; ++i) {
          rows.push_back(json(result.rows[i]));
        }
        return result_body(result.columns, rows);
      });
  keep_first_rows(result, kept);
  return std::move(body); // a structured binding is not moved from by itself
}

} // namespace

std::size_t body_room(std::string_view credential, std::string_view job_id) {
  const std::size_t frame = result_request(credential, job_id, std::string(), std::nullopt).size();
  return frame < k_result_text_limit ? k_result_text_limit - frame : 0;
}

JobOutcome run_job(const Config& config, const MssqlConfig& settings, const Job& job,
                   std::size_t room) {
  const SqlClass guarded = classify_sql(job.sql);
  if (const auto& verdict = guarded.refusal) {
    return {"abgewiesen: " + *verdict, std::nullopt, "Abgewiesen: " + *verdict};
  }
  // While writes are off, a job may only read, and "reading" follows the same rule as jtl_query:
  // a write word anywhere in the batch counts as writing.
  if (!config.allow_writes && (!job.read_only || guarded.writes_on_reading_path())) {
    return {"abgewiesen: Schreibzugriff gesperrt", std::nullopt,
            "Schreibzugriff ist in dieser Installation abgeschaltet."};
  }
  if (job.read_only) {
    auto result = run_query(QueryRequest{settings, job.sql, k_job_timeout_secs, k_job_row_cap});
    if (!result) {
      return failure(result.error());
    }
    std::string body = fitted_body(*result, room);
    // the rows the body holds
    return {fmt::format("{} Zeilen", result->row_count), std::move(body), std::nullopt};
  }
  const auto total = run_write(settings, job.sql, k_job_timeout_secs);
  if (!total) {
    return failure(total.error());
  }
  return {fmt::format("{} Zeilen geändert", *total),
          result_body(json::array({"rows_affected"}), json::array({json::array({*total})})),
          std::nullopt};
}

RelayEnvironment default_relay_environment() {
  return RelayEnvironment{make_curl_http_client(k_request_timeout), cloud_credential(),
                          [](std::chrono::seconds s) {
                            std::this_thread::sleep_for(s);
                            return true;
                          }};
}

void cloud_worker(Config config, Connection connection, RelayEnvironment env) {
  log_line(fmt::format("Cloud-Zugang „{}\" aktiv — warte auf Anfragen aus dem Browser.",
                       connection.name));
  const MssqlConfig settings = clone_mssql_config(connection.mssql);
  const std::string worker = fmt::format("{}-{}", worker_id(), job_slug(connection.name));
  for (;;) {
    const auto claimed = claim_job(*env.http, config.api_base_url, env.credential, worker);
    if (!claimed) {
      log_line(fmt::format("Cloud-Zugang „{}\": Abholung fehlgeschlagen ({}) — warte.",
                           connection.name, claimed.error()));
      if (!env.wait(k_wait_after_failure)) {
        return;
      }
      continue;
    }
    if (!claimed->has_value()) {
      if (!env.wait(k_wait_after_empty)) {
        return;
      }
      continue;
    }
    const Job& job = **claimed;
    const JobOutcome outcome =
        run_job(config, settings, job, body_room(env.credential, job.job_id));
    append_audit_line(config, connection.name, "cloud", job.sql, outcome.audit);
    post_job_result(*env.http, config.api_base_url, env.credential, job.job_id, outcome.body,
                    outcome.error);
  }
}

namespace {

// A relay thread's whole life. The task is meant to run until the program ends, so an exception
// ends only the round it happened in: logged, then the task starts again after the wait that
// follows a failed claim. Nothing escapes the thread, which would end the program.
void run_relay(const Config& config, const Connection& connection) noexcept {
  try {
    const std::string interrupted =
        fmt::format("Cloud-Zugang „{}\" unterbrochen — neuer Versuch in {} s", connection.name,
                    k_wait_after_failure.count());
    for (;;) {
      try {
        cloud_worker(config, connection, default_relay_environment());
        return;
      } catch (...) {
        log_exception("[zelvoai-mcp] ", interrupted, std::current_exception());
      }
      std::this_thread::sleep_for(k_wait_after_failure);
    }
  } catch (...) {
    log_exception("[zelvoai-mcp] ", "Cloud-Zugang beendet", std::current_exception());
  }
}

} // namespace

void start_cloud_relays(const Config& config) {
  for (const auto& connection : config.connections) {
    // A thread that cannot start costs its own connection's relay, not the others or the program.
    try {
      std::thread([config, connection] { run_relay(config, connection); }).detach();
    } catch (...) {
      log_exception("[zelvoai-mcp] ",
                    fmt::format("Cloud-Zugang „{}\" nicht gestartet", connection.name),
                    std::current_exception());
    }
  }
}
