/*
 * Serves two POST routes on a background httplib thread. A claim request pops the next queued
 * Answer, or gets a job:null reply when the queue is empty. A result request is parsed and stored
 * together with its byte size, and answered with a settable status. One mutex guards the queue,
 * the recorded requests and the result status, because handlers run on the server's threads while
 * the test scripts and reads from its own. The constructor blocks until the server loop runs, and
 * the destructor stops the server and joins its thread.
 */
#pragma once
// A stand-in for the cloud job service on 127.0.0.1: hands out scripted claim answers and records
// every request it receives.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeCloudService {
public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds stall{0}; // sends half the body, waits, sends the rest
  };

  FakeCloudService() {
    m_server.Post("/api/public/ai-bridge/jobs/claim", [this](const auto& req, auto& res) {
      Answer a = next_claim(req.body);
      reply(a, res);
    });
    m_server.Post("/api/public/ai-bridge/jobs/result", [this](const auto& req, auto& res) {
      std::lock_guard lock(m_mutex);
      m_results.push_back(nlohmann::json::parse(req.body));
      m_result_sizes.push_back(req.body.size());
      res.status = m_result_status;
    });
    // Binding to any free port lets several fakes run side by side; base_url carries the chosen
    // port.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // cpp-httplib 0.11 has no wait_until_ready(): poll until the loop runs.
    while (!m_server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeCloudService() {
    m_server.stop();
    m_thread.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/api/"; }

  void add_claim(Answer a) {
    std::lock_guard lock(m_mutex);
    m_claims.push_back(std::move(a));
  }
  // Wraps a job as the claim body {"job": ...} with status 200.
  void add_job(const nlohmann::json& job) { add_claim({200, nlohmann::json{{"job", job}}.dump()}); }
  void set_result_status(int status) {
    std::lock_guard lock(m_mutex);
    m_result_status = status;
  }
  bool claims_left() {
    std::lock_guard lock(m_mutex);
    return !m_claims.empty();
  }
  std::vector<nlohmann::json> claim_requests() {
    std::lock_guard lock(m_mutex);
    return m_claim_requests;
  }
  std::vector<nlohmann::json> results() {
    std::lock_guard lock(m_mutex);
    return m_results;
  }
  // The size of each result delivery's request body as it arrived, in bytes.
  std::vector<size_t> result_sizes() {
    std::lock_guard lock(m_mutex);
    return m_result_sizes;
  }

private:
  Answer next_claim(const std::string& body) {
    std::lock_guard lock(m_mutex);
    m_claim_requests.push_back(nlohmann::json::parse(body));
    if (m_claims.empty()) {
      // An empty queue answers as if no job were waiting.
      return {200, R"({"job":null})"};
    }
    Answer a = std::move(m_claims.front());
    m_claims.pop_front();
    return a;
  }

  // Without a stall the body goes out whole. With a stall, the provider writes the first half on
  // its first call, sleeps, and then writes the rest from the offset httplib passes next. For a
  // 10-byte body that is bytes 0–4, the stall, then bytes 5–9.
  static void reply(const Answer& a, httplib::Response& res) {
    res.status = a.status;
    if (a.stall.count() == 0) {
      res.set_content(a.body, "application/json");
      return;
    }
    // The lambda captures copies because httplib calls the provider after reply has returned.
    const std::string body = a.body;
    const auto stall = a.stall;
    res.set_content_provider(body.size(), "application/json",
                             [body, stall](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(body.data(), body.size() / 2);
                                 std::this_thread::sleep_for(stall);
                                 return true;
                               }
                               sink.write(body.data() + offset, body.size() - offset);
                               return true;
                             });
  }

  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  // Scripted claim answers, served front first.
  std::deque<Answer> m_claims;
  std::vector<nlohmann::json> m_claim_requests;
  std::vector<nlohmann::json> m_results;
  std::vector<size_t> m_result_sizes;
  // Status returned for every result request until it is changed.
  int m_result_status = 200;
};
