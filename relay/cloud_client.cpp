#include "relay/cloud_client.hpp"

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/environment.hpp"
#include "core/settings_paths.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <vector>

namespace {

using nlohmann::json;

constexpr const char* k_app_version = "0.3.1";
// A claim answer carries one job; anything far beyond a large statement is not one.
constexpr size_t k_max_answer_bytes = 64u << 20;
constexpr size_t k_max_depth = 64;

struct Body {
  std::string text;
  bool too_large = false;
};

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
  explicit CurlHttpClient(std::chrono::seconds timeout) : m_timeout(timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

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
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout.count() * 1000));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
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
    if (answer.too_large) {
      return fail(fmt::format("Antwort größer als {} Bytes", k_max_answer_bytes));
    }
    if (rc != CURLE_OK) {
      return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
    }
    return HttpResponse{status, std::move(answer.text)};
  }

private:
  std::chrono::seconds m_timeout;
};

std::string type_name(const json& v) {
  switch (v.type()) {
  case json::value_t::null: return "null";
  case json::value_t::boolean: return "boolean";
  case json::value_t::string: return "string";
  case json::value_t::array: return "sequence";
  case json::value_t::object: return "map";
  default: return "number";
  }
}

Result<std::string> required_string(const json& job, const char* key) {
  const auto it = job.find(key);
  if (it == job.end()) {
    return fail(fmt::format("missing field `{}`", key));
  }
  if (!it->is_string()) {
    return fail(fmt::format("invalid type: {}, expected a string (field `{}`)", type_name(*it),
                            key));
  }
  return it->get<std::string>();
}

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

Result<std::optional<Job>> parse_claim_response(std::string_view body) {
  // nlohmann keeps the last of two equal keys; the service's answer must not be ambiguous, so the
  // parser callback refuses a repeated key in any object.
  std::vector<std::set<std::string>> keys;
  std::string problem;
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (static_cast<size_t>(depth) > k_max_depth && problem.empty()) {
      problem = "recursion limit exceeded";
    }
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(key).second && problem.empty()) {
        problem = fmt::format("duplicate field `{}`", key);
      }
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), check);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!problem.empty()) {
    return fail(problem);
  }
  if (!doc.is_object()) {
    return fail(fmt::format("invalid type: {}, expected struct ClaimResponse", type_name(doc)));
  }
  const auto it = doc.find("job");
  if (it == doc.end() || it->is_null()) {
    return std::optional<Job>{};
  }
  if (!it->is_object()) {
    return fail(fmt::format("invalid type: {}, expected struct Job", type_name(*it)));
  }
  Job job;
  auto id = required_string(*it, "jobId");
  if (!id) {
    return fail(id.error());
  }
  auto sql = required_string(*it, "sql");
  if (!sql) {
    return fail(sql.error());
  }
  job.job_id = std::move(*id);
  job.sql = std::move(*sql);
  if (const auto db = it->find("database"); db != it->end()) {
    if (!db->is_string()) {
      return fail(fmt::format("invalid type: {}, expected a string (field `database`)",
                              type_name(*db)));
    }
    job.database = db->get<std::string>();
  }
  if (const auto ro = it->find("readOnly"); ro != it->end()) {
    if (!ro->is_boolean()) {
      return fail(fmt::format("invalid type: {}, expected a boolean (field `readOnly`)",
                              type_name(*ro)));
    }
    job.read_only = ro->get<bool>();
  }
  return std::optional<Job>{std::move(job)};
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

std::string worker_id() { return fmt::format("{}-{}", device_name(), ::getpid()); }

std::string slug_chars(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size();) {
    const int32_t c = text::next_code_point(input, i);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? static_cast<char>(c) : '-');
  }
  return out;
}

std::string job_slug(std::string_view name) {
  std::string slug = slug_chars(name);
  const size_t begin = slug.find_first_not_of('-');
  if (begin == std::string::npos) {
    return "mandant";
  }
  const size_t end = slug.find_last_not_of('-');
  return text::ascii_lower(slug.substr(begin, end - begin + 1));
}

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
