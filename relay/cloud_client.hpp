#pragma once
#include "common/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// One answer of an HTTP exchange.
struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
public:
  virtual ~HttpClient() = default;
  // POSTs `body` with "Content-Type: application/json"; the client's limit covers the whole
  // exchange. Transport failures and time-outs come back as the client's description.
  [[nodiscard]] virtual Result<HttpResponse> post(const std::string& url,
                                                  const std::string& body) = 0;
};

// libcurl, with one time limit over connecting, sending and receiving. The service's TLS
// certificate is always verified.
std::unique_ptr<HttpClient> make_curl_http_client(std::chrono::seconds timeout);

// One SQL job from the cloud job service.
struct Job {
  std::string job_id;
  std::string sql;
  std::string database; // read, never used: jobs run against the relay's own connection
  bool read_only = false;
};

// The claim answer's reader: {"job": Job|null}; a missing `job` is null. Duplicate keys, a
// missing `jobId`/`sql` and values of other types make the whole answer unreadable.
Result<std::optional<Job>> parse_claim_response(std::string_view body);

// `api_base_url` with every trailing "/" removed, then `path`.
std::string endpoint(std::string_view api_base_url, std::string_view path);

// Asks for the next job: a job, no job, or the failure text.
Result<std::optional<Job>> claim_job(HttpClient& http, std::string_view api_base_url,
                                     std::string_view credential, std::string_view worker);

// The body of a result delivery: {"apiKey":…,"body":…,"error":…,"jobId":…}, compact.
std::string result_request(std::string_view credential, std::string_view job_id,
                           const std::optional<std::string>& body,
                           const std::optional<std::string>& error);

// Delivers a job's body or error; a failure is only logged ("Cloud-Zugang: Ergebnis nicht
// zustellbar ({}).").
void post_job_result(HttpClient& http, std::string_view api_base_url, std::string_view credential,
                     std::string_view job_id, const std::optional<std::string>& body,
                     const std::optional<std::string>& error);

// COMPUTERNAME, else HOSTNAME (set and valid UTF-8, used as found), else "unbekannt".
std::string device_name();
// "{device_name}-{pid}".
std::string worker_id();
// ASCII letters and digits stay, every other character becomes one "-".
std::string slug_chars(std::string_view text);
// slug_chars, dashes trimmed from both ends, lower-cased; "mandant" when nothing is left.
std::string job_slug(std::string_view name);

// The customer's credential for the cloud job service: ZELVOAI_CLOUD_KEY when set and not
// blank, else the first line, trimmed, of "cloud_key" in the settings folder, else empty.
std::string cloud_credential();
