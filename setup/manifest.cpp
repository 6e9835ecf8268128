/*
 * Builds the application context for the window shell and parses the version and URL texts it
 * needs. generate_context assembles the product data, one hidden main window, build and updater
 * settings, and an access authority with no grants. It fails early if the built-in version or
 * development address does not parse. build_context_on_thread runs that work on a pthread with a
 * chosen stack size, waits for it, and receives the result through a structure on the caller's
 * stack.
 */
#include "setup/manifest.hpp"

#include "common/errno_text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <pthread.h>

namespace {

constexpr const char* k_product_name = "Zelvo AI Bridge";
constexpr const char* k_version = "0.3.1";
constexpr const char* k_identifier = "com.morvent.zelvoaibridge";
constexpr const char* k_dev_url = "http://localhost:5175/";
constexpr const char* k_frontend_dist = "../dist";
constexpr const char* k_update_endpoint =
    "https://downloads.morvent.example/downloads/zelvoaibridge/update.json";
// A minisign public-key file in Base64, made for this program. Only the public half exists: the
// secret key was thrown away at once, since no update is ever signed or checked on this platform.
constexpr const char* k_update_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAwOUFCMUU2RkYwMENCMjIKUldRaXl3RC81ckdh"
    "QU1nc2hqZ0F5dHRiWmpLOXVZSUwwV25TU2I2RWtYbnp2MlpUK3FlM3NGcWcK";

std::optional<uint64_t> parse_number(std::string_view text) {
  // Rejects empty text and leading zeros such as "01" (but not "0"). from_chars must also consume
  // the whole text, so "1a" or "-1" fail.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // libcurl allocates the part, which is copied out and released with curl_free. Any part libcurl
  // cannot give comes back as nothing.
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string text = value;
  curl_free(value);
  return text;
}

struct ContextThreadData {
  PageAssets assets;
  std::optional<Result<ApplicationContext>> context;
};

void* context_thread_main(void* raw) {
  auto* data = static_cast<ContextThreadData*>(raw);
  // An exception leaving a pthread start routine would end the program, so it is stored as a
  // failed result instead.
  try {
    data->context = context_thread_body(data->assets);
  } catch (const std::exception& e) {
    data->context = fail(e.what());
  }
  return nullptr;
}

} // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const size_t first = text.find('.');
  const size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) {
    return fail(fmt::format("keine Version major.minor.patch: \"{}\"", text));
  }
  const auto major = parse_number(text.substr(0, first));
  const auto minor = parse_number(text.substr(first + 1, second - first - 1));
  const auto patch = parse_number(text.substr(second + 1));
  if (!major || !minor || !patch) {
    return fail(fmt::format("keine Version major.minor.patch: \"{}\"", text));
  }
  return SemanticVersion{*major, *minor, *patch};
}

Result<ParsedUrl> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) {
    return fail("kein Speicher für die Adresse");
  }
  const std::string owned(text);
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0);
      code != CURLUE_OK) {
    return fail(fmt::format("ungültige Adresse \"{}\": {}", text, curl_url_strerror(code)));
  }
  ParsedUrl parsed;
  // The texts read back are libcurl's normalised forms. Without one, the input, an empty scheme or
  // host, or "/" is used.
  parsed.text = url_part(url.get(), CURLUPART_URL).value_or(owned);
  parsed.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  parsed.host = url_part(url.get(), CURLUPART_HOST).value_or("");
  parsed.path = url_part(url.get(), CURLUPART_PATH).value_or("/");
  // Read with no flags, so a URL without a port leaves parsed.port as ParsedUrl starts it; a given
  // port above 65535 is refused.
  if (const auto port = url_part(url.get(), CURLUPART_PORT)) {
    const auto number = parse_number(*port);
    if (!number || *number > 65535) {
      return fail(fmt::format("ungültiger Port in \"{}\"", text));
    }
    parsed.port = static_cast<uint16_t>(*number);
  }
  return parsed;
}

bool AccessAuthority::grants(std::string_view command, std::string_view window_label) const {
  (void)window_label; // grants are the same for every window: this program has one
  // A command is granted only when it is listed in allowed_commands and absent from
  // denied_commands, so denial wins when a name is in both.
  const auto listed = [command](const std::vector<std::string>& table) {
    return std::find(table.begin(), table.end(), command) != table.end();
  };
  return listed(allowed_commands) && !listed(denied_commands);
}

Result<ApplicationContext> generate_context(PageAssets assets) {
  // Both parses run before anything is filled in, so a bad built-in version or development address
  // fails the whole context.
  const auto version = parse_semantic_version(k_version);
  if (!version) {
    return fail(version.error());
  }
  auto dev_url = parse_url(k_dev_url);
  if (!dev_url) {
    return fail(dev_url.error());
  }

  ApplicationContext context;
  AppConfig& config = context.config;
  config.product_name = k_product_name;
  config.version = k_version;
  config.identifier = k_identifier;

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Zelvo AI Bridge — Einrichtung";
  main.width = 760;
  main.height = 720;
  main.visible = false; // the start-up decides whether to show it
  config.windows.push_back(std::move(main));

  config.build.dev_url = std::move(*dev_url);
  config.build.frontend_dist = k_frontend_dist;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};
  config.plugins = nlohmann::json::object();
  config.plugins["updater"] = {{"endpoints", nlohmann::json::array({k_update_endpoint})},
                               {"pubkey", k_update_pubkey}};

  context.package_info = {k_product_name, *version, "Morvent", "Zelvo AI Bridge — Konfiguration",
                          "zelvoaibridge"};
  context.assets = assets;
  context.default_window_icon = window_icon();
  context.authority = AccessAuthority{}; // no grant at all
  return context;
}

Result<ApplicationContext> context_thread_body(PageAssets assets) {
  return generate_context(assets);
}

PageAssets built_in_page_assets() {
  return {embedded_files(), script_hashes()};
}

Result<ApplicationContext> build_context_on_thread(PageAssets assets, std::size_t stack_bytes) {
  const auto thread_failure = [](int error) {
    return fail("unable to create thread with 8MiB stack: " + errno_text(error));
  };
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    return thread_failure(error);
  }
  // data lives in this stack frame and is handed to the thread by address; the join below keeps it
  // alive until the thread is done.
  ContextThreadData data{assets, std::nullopt};
  pthread_t thread;
  // A failed stack-size setting skips the create. The attribute object is destroyed in either case
  // before any error is reported.
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (error == 0) {
    error = pthread_create(&thread, &attributes, context_thread_main, &data);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return thread_failure(error);
  }
  pthread_setname_np(thread, "zelvo-context"); // a name is a help for debuggers, nothing more
  pthread_join(thread, nullptr);
  // An empty context means the thread stored nothing; the message carries either the stored reason
  // or "kein Ergebnis".
  if (!data.context || !*data.context) {
    return fail("Der erzeugte Anwendungskontext ist bei seiner Erstellung fehlgeschlagen: " +
                (data.context ? data.context->error() : std::string("kein Ergebnis")));
  }
  return std::move(*data.context);
}
