/*
 * Checks the application context built from the built-in page assets. It covers the fixed product
 * settings, the single window's size and flags, and the development URL. It also checks the icons,
 * the package data, the window icon and the asset counts. Further tests cover the updater
 * settings, an access authority that grants nothing, and the strictness of the version and URL
 * parsers. The last test builds the context on its own thread and checks the message a failed
 * thread gives. The base64_decode helper lets the updater test unpack the public key, whose Base64
 * text decodes to a file whose second line is Base64 again.
 */
#include "setup/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>

using testing::ElementsAre;

namespace {

// EVP_DecodeBlock decodes whole four-character blocks and counts '=' padding as zero bytes. The
// result is therefore trimmed by the number of '=' in the last two characters: a block ending in
// one '=' yields 3 bytes, cut to 2. Malformed input returns an empty string.
std::string base64_decode(const std::string& text) {
  // Three bytes per four characters is the most the input can hold.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    return {};
  }
  out.resize(static_cast<size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

} // namespace

TEST(Manifest, ContextCarriesTheFixedValues) {
  const auto context = generate_context(built_in_page_assets());
  ASSERT_TRUE(context) << context.error();
  const AppConfig& config = context->config;
  EXPECT_EQ(config.product_name, "Zelvo AI Bridge");
  EXPECT_EQ(config.version, "0.3.1");
  EXPECT_EQ(config.identifier, "com.morvent.zelvoaibridge");

  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Zelvo AI Bridge — Einrichtung");
  EXPECT_EQ(main.width, 760);
  EXPECT_EQ(main.height, 720);
  EXPECT_FALSE(main.visible); // shown, or not, by the start-up
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_TRUE(main.decorations && main.focus && main.drag_drop_enabled);
  EXPECT_FALSE(main.center || main.fullscreen || main.maximized || main.transparent ||
               main.always_on_top || main.always_on_bottom || main.skip_taskbar);

  EXPECT_EQ(config.build.dev_url.scheme, "http");
  EXPECT_EQ(config.build.dev_url.host, "localhost");
  EXPECT_EQ(config.build.dev_url.port, 5175);
  EXPECT_EQ(config.build.dev_url.path, "/");
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_THAT(config.bundle_icons,
              ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/icon.ico"));

  const PackageInfo& package = context->package_info;
  EXPECT_EQ(package.name, "Zelvo AI Bridge");
  EXPECT_EQ(package.version, (SemanticVersion{0, 3, 1}));
  EXPECT_EQ(package.authors, "Morvent");
  EXPECT_EQ(package.description, "Zelvo AI Bridge — Konfiguration");
  EXPECT_EQ(package.crate_name, "zelvoaibridge");

  EXPECT_EQ(context->default_window_icon.width, 32u);
  EXPECT_EQ(context->default_window_icon.height, 32u);
  // 32 × 32 pixels at four bytes each gives 4096.
  EXPECT_EQ(context->default_window_icon.pixels.size(), 4096u);
  // The context carries as many files and script hashes as the file table.
  EXPECT_EQ(context->assets.files.size(), embedded_files().size());
  EXPECT_EQ(context->assets.script_hashes.size(), script_hashes().size());
}

TEST(Manifest, UpdaterSettingsHoldOneEndpointAndAMinisignPublicKey) {
  const auto context = generate_context(built_in_page_assets());
  ASSERT_TRUE(context);
  const nlohmann::json& plugins = context->config.plugins;
  ASSERT_EQ(plugins.size(), 1u); // no other plug-in has settings
  const nlohmann::json& updater = plugins.at("updater");
  // The updater has exactly one endpoint, held in a one-element array.
  EXPECT_EQ(updater.at("endpoints"),
            nlohmann::json::array(
                {"https://downloads.morvent.example/downloads/zelvoaibridge/update.json"}));

  const std::string pubkey = updater.at("pubkey").get<std::string>();
  // 152 Base64 characters decode to at most 114 bytes.
  ASSERT_EQ(pubkey.size(), 152u);
  // A minisign public-key file: comment line with the key id, then Base64 of "Ed", the same key
  // id (little-endian) and the 32-byte Ed25519 key.
  const std::string file = base64_decode(pubkey);
  const std::string comment = "untrusted comment: minisign public key: ";
  ASSERT_EQ(file.compare(0, comment.size(), comment), 0) << file;
  const size_t line_end = file.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  // The key id as written in the comment line, between the prefix and the first newline.
  const std::string key_id_hex = file.substr(comment.size(), line_end - comment.size());
  // The length ends one character short of the file, leaving out the final newline that the last
  // check requires.
  const std::string key = base64_decode(file.substr(line_end + 1, file.size() - line_end - 2));
  // Two bytes of "Ed", eight of key id and 32 of key make 42.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::string id_hex;
  // Bytes 9 down to 2 are the key id read back to front, so the little-endian bytes become the
  // upper-case hex of the comment line.
  for (int i = 9; i >= 2; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(key[i]));
    id_hex += hex;
  }
  EXPECT_EQ(id_hex, key_id_hex);
  EXPECT_EQ(file.back(), '\n');
}

TEST(Manifest, NoShellOrPluginCommandIsGranted) {
  const auto context = generate_context(built_in_page_assets());
  ASSERT_TRUE(context);
  const AccessAuthority& authority = context->authority;
  EXPECT_TRUE(authority.allowed_commands.empty() && authority.denied_commands.empty() &&
              authority.command_scopes.empty() && authority.global_scopes.empty());
  EXPECT_FALSE(authority.app_declares_permissions);
  // Both the plug-in commands and the app's own command are refused for the main window.
  for (const char* command : {"plugin:updater|check", "plugin:event|listen",
                              "plugin:window|set_position", "plugin:shell|open", "load_config"}) {
    EXPECT_FALSE(authority.grants(command, "main")) << command;
  }
}

TEST(Manifest, VersionsAndAddressesParseStrictly) {
  const struct {
    const char* text;
    bool valid;
  } versions[] = {{"0.3.1", true},    {"10.20.30", true}, {"1.2", false},
                  {"1.2.3.4", false}, {"01.2.3", false},  {"1.2.x", false},
                  {"", false},        {"1..3", false},    {"-1.2.3", false}};
  // Valid versions have exactly three dot-separated decimal parts, with no leading zeros, signs or
  // empty parts.
  for (const auto& v : versions) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(parse_semantic_version(v.text).has_value(), v.valid);
  }
  // Text without a scheme fails, and so does a port above 65535.
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url("http://localhost:99999/"));
}

TEST(Manifest, ContextIsBuiltOnItsOwnThreadAndAFailedThreadSaysWhy) {
  // With the default stack size the thread succeeds and yields the same context.
  const auto context = build_context_on_thread(built_in_page_assets());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.identifier, "com.morvent.zelvoaibridge");

  // A stack this size cannot be had; the start would end with this line and status 101.
  const auto refused = build_context_on_thread(built_in_page_assets(), size_t{1} << 46);
  ASSERT_FALSE(refused);
  // The message starts with the fixed prefix whatever stack size was asked for.
  EXPECT_THAT(refused.error(), testing::StartsWith("unable to create thread with 8MiB stack: "));
  // A reason must follow the prefix, so the message is longer than the prefix alone.
  EXPECT_GT(refused.error().size(),
            std::string("unable to create thread with 8MiB stack: ").size());
}
