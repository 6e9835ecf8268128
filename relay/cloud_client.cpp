/*
 * Talks to the cloud job service over HTTP. A libcurl client POSTs compact JSON bodies and
 * collects each answer up to a size cap. claim_job sends the credential, app version, device and
 * worker names, then reads the answer through strict_json into an optional Job; post_job_result
 * delivers a job's body or error and only logs a failed delivery. Claim answers are checked for
 * syntax first, then for depth and repeated keys, and only then read into fields, so each failure
 * is reported in the first of those terms that applies. The remaining helpers build device, worker
 * and slug names and find the credential.
 */
#include "relay/cloud_client.hpp"

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "core/environment.hpp"
#include "core/settings_paths.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

// Sent as appVersion in every claim request.
constexpr const char* k_app_version = "0.3.1";
// A claim answer carries one job; anything far beyond a large statement is not one.
constexpr size_t k_max_answer_bytes = 64u << 20;
// Deepest nesting a claim answer may have; deeper answers fail the k_rules check before any field
// is read.
constexpr size_t k_max_depth = 64;

// The answer gathered by collect; too_large records that the cap, not the network, ended the
// transfer, so post can report that first.
struct Body {
  std::string text;
  bool too_large = false;
};

// libcurl write callback: appends each chunk while the total stays within k_max_answer_bytes.
// Returning fewer bytes than offered aborts the transfer, and post then discards what was
// gathered.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > k_max_answer_bytes) {
    body->too_large = true;
    return 0; // makes curl end the transfer with a write error
  }
  body->text.append(data, n);
  return n;
}

class CurlHttpClient final : public HttpClient {
public:
  // call_once runs the global libcurl setup once per process, however many clients are built and
  // from however many threads.
  explicit CurlHttpClient(std::chrono::seconds timeout) : m_timeout(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  // Each call builds and frees its own easy handle, so a client carries no state from one request
  // to the next.
  Result<HttpResponse> post(const std::string& url, const std::string& body) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      return fail("curl_easy_init failed");
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    Body answer;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS; body outlives the transfer because the handle is cleaned
    // up before this call returns. The explicit size also lets bodies contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The limit covers the whole transfer; the worker's 20 s becomes 20000 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout.count() * 1000));
    // Keeps libcurl from using signals for its time-outs, which matters because several relay
    // threads make requests at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // With FAILONERROR an HTTP status of 400 or above becomes a transfer error, so a returned
    // HttpResponse always has a status below 400.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Checked before rc: an oversized answer also makes curl report a write error, and the size
    // cap is the clearer message.
    if (answer.too_large) {
      return fail(fmt::format("Antwort größer als {} Bytes", k_max_answer_bytes));
    }
    if (rc != CURLE_OK) {
      // libcurl's detailed text when it wrote one, otherwise the generic text for the code.
      return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
    }
    return HttpResponse{status, std::move(answer.text)};
  }

private:
  std::chrono::seconds m_timeout;
};

// Target of the claim answer; job stays empty when the service sends null or leaves the key out.
struct ClaimResponse {
  std::optional<Job> job;
};

using strict_json::field;
using strict_json::Presence;

// jobId and sql must be present; database and readOnly are optional.
constexpr strict_json::Field k_job_fields[] = {
    field<&Job::job_id>("jobId", Presence::required),
    field<&Job::sql>("sql", Presence::required),
    field<&Job::database>("database"),
    field<&Job::read_only>("readOnly"),
};
constexpr strict_json::Record<Job> k_job("struct Job", k_job_fields,
                                         strict_json::ArrayForm::refused);

// A missing `job` is null: no job is waiting.
constexpr strict_json::Field k_claim_fields[] = {field<&ClaimResponse::job>("job", k_job)};
constexpr strict_json::Record<ClaimResponse>
    k_claim_response("struct ClaimResponse", k_claim_fields, strict_json::ArrayForm::refused);

// nlohmann keeps the last of two equal keys; the service's answer must not be ambiguous, so a
// repeated key is refused in any object.
constexpr strict_json::Rules k_rules{
    .max_depth = k_max_depth, .unique_keys_everywhere = true, .strict_ends = false};

// The claim answer's failures name a wrong value by its JSON type only, and a wrong value inside
// the job names its field. A broken answer is told in the parser's own words, as the relay's log
// has always shown it.
std::string claim_wording(const strict_json::ReadError& e) {
  // Example: {"job":{"jobId":1,"sql":"x"}} fails as invalid_type with the path job, jobId, so the
  // text names the type number and adds the field jobId; a wrong type for job itself has a
  // one-entry path and gets no field note.
  switch (e.fault) {
  case strict_json::Fault::syntax:
    return e.parser_text;
  case strict_json::Fault::invalid_type: {
    const json& v = e.found;
    // A JSON value that is none of the first five kinds is a number, integer or floating.
    const std::string_view found = v.is_null()      ? "null"
                                   : v.is_boolean() ? "boolean"
                                   : v.is_string()  ? "string"
                                   : v.is_array()   ? "sequence"
                                   : v.is_object()  ? "map"
                                                    : "number";
    std::string text = strict_json::describe(e, found);
    if (e.path.size() > 1) {
      text += fmt::format(" (field `{}`)", e.path.back().key);
    }
    return text;
  }
  default:
    return strict_json::describe(e);
  }
}

// An unset variable, or one that is not valid UTF-8, counts as absent, so device_name falls
// through to the next source.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) {
    return std::nullopt;
  }
  return std::string(v);
}

} // namespace

std::unique_ptr<HttpClient> make_curl_http_client(std::chrono::seconds timeout) {
  return std::make_unique<CurlHttpClient>(timeout);
}

// Two passes: the first has unlimited depth, so a syntax fault even deep inside is reported as
// syntax; the second adds the depth limit and unique keys.
Result<std::optional<Job>> parse_claim_response(std::string_view body) {
  // A broken answer is named as broken, then one nested too deeply or with a repeated key,
  // before anything it holds is judged.
  constexpr strict_json::Rules k_syntax{.max_depth = std::numeric_limits<std::size_t>::max(),
                                        .strict_ends = false};
  auto checked = strict_json::check_text(body, k_syntax);
  if (checked) {
    checked = strict_json::check_text(body, k_rules);
  }
  if (!checked) {
    return fail(claim_wording(checked.error()));
  }
  ClaimResponse answer;
  // Uses the same rules as the check, so errors here concern missing fields or wrong types.
  if (auto read = strict_json::read_text(body, k_claim_response, answer, k_rules); !read) {
    return fail(claim_wording(read.error()));
  }
  return std::move(answer.job);
}

std::string endpoint(std::string_view api_base_url, std::string_view path) {
  while (!api_base_url.empty() && api_base_url.back() == '/') {
    api_base_url.remove_suffix(1);
  }
  return std::string(api_base_url) + std::string(path);
}

Result<std::optional<Job>> claim_job(HttpClient& http, std::string_view api_base_url,
                                     std::string_view credential, std::string_view worker) {
  const json request{{"apiKey", credential},
                     {"appVersion", k_app_version},
                     {"deviceName", device_name()},
                     {"workerId", worker}};
  auto answer = http.post(endpoint(api_base_url, "/public/ai-bridge/jobs/claim"),
                          json_writer::compact(request));
  if (!answer) {
    return fail(answer.error());
  }
  return parse_claim_response(answer->body);
}

// A missing body or error is written as JSON null, so all four keys are always present; body_room
// in the worker measures this frame with an empty body.
std::string result_request(std::string_view credential, std::string_view job_id,
                           const std::optional<std::string>& body,
                           const std::optional<std::string>& error) {
  const json request{{"apiKey", credential},
                     {"jobId", job_id},
                     {"body", body ? json(*body) : json(nullptr)},
                     {"error", error ? json(*error) : json(nullptr)}};
  return json_writer::compact(request);
}

void post_job_result(HttpClient& http, std::string_view api_base_url, std::string_view credential,
                     std::string_view job_id, const std::optional<std::string>& body,
                     const std::optional<std::string>& error) {
  const auto answer = http.post(endpoint(api_base_url, "/public/ai-bridge/jobs/result"),
                                result_request(credential, job_id, body, error));
  if (!answer) {
    log_line(fmt::format("Cloud-Zugang: Ergebnis nicht zustellbar ({}).", answer.error()));
  }
}

std::string device_name() {
  if (auto v = env_text("COMPUTERNAME")) {
    return *v;
  }
  if (auto v = env_text("HOSTNAME")) {
    return *v;
  }
  return "unbekannt";
}

// The pid keeps two relays on the same machine apart; the worker appends the connection's slug as
// well.
std::string worker_id() {
  return fmt::format("{}-{}", device_name(), ::getpid());
}

// Walks code points, so a multi-byte character such as ü yields a single dash, not one per byte.
std::string slug_chars(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size();) {
    const int32_t c = text::next_code_point(input, i);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? static_cast<char>(c) : '-');
  }
  return out;
}

// Example: "  Müller & Co " becomes "--M-ller---Co-" in slug_chars and "m-ller---co" here; dashes
// inside are not collapsed.
std::string job_slug(std::string_view name) {
  std::string slug = slug_chars(name);
  const size_t begin = slug.find_first_not_of('-');
  if (begin == std::string::npos) {
    return "mandant";
  }
  const size_t end = slug.find_last_not_of('-');
  return text::ascii_lower(slug.substr(begin, end - begin + 1));
}

// The environment comes before the file; only the file's first line is read, and a missing or
// empty file gives an empty credential.
std::string cloud_credential() {
  if (auto v = env_value("ZELVOAI_CLOUD_KEY")) {
    return *v;
  }
  std::ifstream in(settings_dir() / "cloud_key", std::ios::binary);
  std::string line;
  if (in && std::getline(in, line)) {
    return std::string(text::trim(line));
  }
  return "";
}
