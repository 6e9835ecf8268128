/*
 * Runs whole JSON-RPC request lines through dispatch and compares the compact response text. Each
 * line is parsed with read_request, then passed with the config and the mandanten that
 * build_mandanten derives from it to handle_request, and the answer is rendered by response_text.
 * config_with controls whether tool calls reach a connection at all: a usable connection points at
 * a closed loopback port, and an unusable one has no host or user. The tests cover protocol
 * methods, the notice given when no connection is usable, checks on mandant and tool names, the
 * write switch, and a query whose connection fails.
 */
#include "common/json_writer.hpp"
#include "mcp/dispatch.hpp"
#include "tests/support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// Each pair names a connection and says whether it gets a host and user. Audit logging is off, and
// writes are allowed unless the second argument says otherwise. An unusable connection keeps an
// empty host and username, which the dispatcher treats as "no usable connection".
Config config_with(std::vector<std::pair<std::string, bool>> connections, bool writes = true) {
  Config c;
  c.source = "eigene Konfiguration";
  c.api_base_url = k_default_api_base_url;
  c.allow_writes = writes;
  c.audit_log = false;
  for (auto& [name, usable] : connections) {
    MssqlConfig s;
    // Port 9 (discard) on loopback is closed here: a tool that got as far as connecting fails fast.
    s.host = usable ? "127.0.0.1" : "";
    s.port = 9;
    s.username = usable ? "sa" : "";
    // apply_defaults fills whatever the fields above leave unset, so the connection carries the
    // same defaults as a real configuration.
    c.connections.push_back(Connection{name, apply_defaults(s)});
  }
  return c;
}

// A parse failure only marks the test as failed, with the reader's description. The mandanten are
// rebuilt from the config on every call, so each answer reflects exactly the config passed in.
std::string answer(const Config& config, std::string_view line) {
  const auto request = read_request(line);
  EXPECT_TRUE(request) << request.error();
  return response_text(handle_request(config, build_mandanten(config), *request));
}

// Wraps the params in a tools/call request with the fixed id 7, so each tool test states only the
// name and arguments.
std::string call(const Config& config, const json& params) {
  return answer(config,
                json_writer::compact(json{
                    {"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}}));
}

// Reads the text of the first content entry, so it fits only answers that are tool results, never
// JSON-RPC errors.
std::string tool_text(const std::string& response) {
  return json::parse(response)["result"]["content"][0]["text"];
}

} // namespace

TEST(Dispatch, InitializePingAndUnknownMethods) {
  TempHome home;
  const Config c = config_with({{"Standard", true}});
  struct Case {
    std::string_view request, response;
  };
  // Ids come back in the type they were sent as. An empty protocolVersion string is echoed as
  // given, while a non-string protocolVersion falls back to the server's own. Method names are
  // case-sensitive, so "Ping" is unknown. A non-string name and missing params both give the same
  // -32602 error.
  const Case cases[] = {
      {R"({"id":1,"method":"initialize"})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
       R"("2024-11-05","serverInfo":{"name":"zelvo-ai-bridge","version":"0.3.1"}}})"},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":""}})",
       R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
       R"("","serverInfo":{"name":"zelvo-ai-bridge","version":"0.3.1"}}})"},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":5}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":)"
       R"("2024-11-05","serverInfo":{"name":"zelvo-ai-bridge","version":"0.3.1"}}})"},
      {R"({"id":3,"method":"ping","params":[1]})", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":4,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Unbekannte Methode: Ping"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"Feld 'name' fehlt"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Feld 'name' fehlt"},"id":6,"jsonrpc":"2.0"})"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.request);
    EXPECT_EQ(answer(c, c2.request), c2.response);
  }
}

// Every tool name, including one that does not exist, gets the notice as a tool result with
// isError set. The connection check therefore comes before the tool lookup.
TEST(Dispatch, WithoutUsableConnectionEveryCallAnswersTheNotice) {
  TempHome home;
  const Config c = config_with({{"Standard", false}});
  const std::string notice = "Es ist keine Verbindung zur JTL-Datenbank eingerichtet. Der Zugang "
                             "wird entweder aus ZelvoConnect übernommen oder in " +
                             (home.settings_dir() / "config.json").string() + " hinterlegt.";
  for (const char* name : {"jtl_query", "jtl_mandanten_auflisten", "gibt_es_nicht"}) {
    SCOPED_TRACE(name);
    const auto response = call(c, json{{"name", name}, {"arguments", {{"sql", "SELECT 1"}}}});
    EXPECT_EQ(tool_text(response), notice);
    EXPECT_TRUE(json::parse(response)["result"]["isError"].get<bool>());
  }
  // The catalogue is still listed so the client can show what the bridge offers.
  const auto list = json::parse(answer(c, R"({"id":1,"method":"tools/list"})"));
  EXPECT_EQ(list["result"]["tools"].size(), 4u);
  // A null name is still a protocol error and not the notice, so the name is checked before the
  // connection.
  EXPECT_EQ(answer(c, R"({"id":1,"method":"tools/call","params":{"name":null}})"),
            R"({"error":{"code":-32602,"message":"Feld 'name' fehlt"},"id":1,"jsonrpc":"2.0"})");
}

TEST(Dispatch, ToolNamesMandantenAndTheWriteSwitch) {
  TempHome home;
  // "Haupt" is the only connection with a host, and writes are switched off.
  const Config c = config_with({{"Haupt", true}, {"Test", false}}, false);
  // "nix" is no tool, yet the unknown mandant is reported first. The message lists both configured
  // names.
  EXPECT_EQ(tool_text(call(c, json{{"name", "nix"}, {"arguments", {{"mandant", "Filiale"}}}})),
            "Es gibt keinen Mandanten „Filiale\". Verfügbar: Haupt, Test. Rate nicht — rufe "
            "jtl_mandanten_auflisten auf.");
  // Without a mandant argument, no mandant check happens and the tool lookup fails instead.
  EXPECT_EQ(tool_text(call(c, json{{"name", "nix"}})), "Unbekanntes Werkzeug: nix");
  // what a tool reads of its arguments reaches it beside members that nobody reads
  EXPECT_THAT(tool_text(call(c, json{{"name", "jtl_describe_table"},
                                     {"arguments",
                                      {{"table", "dbo.tArtikel"},
                                       {"beiwerk", {{"table", json::object()}}}}}})),
              testing::StartsWith("'dbo.tArtikel' sieht nicht wie ein Tabellenname aus."));
  EXPECT_EQ(tool_text(call(c, json{{"name", "jtl_write"}})),
            "Schreibzugriff ist in dieser Installation abgeschaltet (allow_writes = false).");
  const auto listing = json::parse(
      call(c, json{{"name", "jtl_mandanten_auflisten"}, {"arguments", {{"mandant", "x"}}}}));
  EXPECT_FALSE(listing["result"]["isError"].get<bool>());
  EXPECT_THAT(listing["result"]["content"][0]["text"].get<std::string>(),
              testing::HasSubstr("\"name\": \"Test\""));
  // A query that passes every check but cannot reach its server reports the connection failure.
  const auto failed =
      json::parse(call(c, json{{"name", "jtl_query"}, {"arguments", {{"sql", "SELECT 1"}}}}));
  // The address in the message belongs to "Haupt", the only connection with a host, so a query
  // without a mandant went there. Only the prefix is fixed; the system's reason follows it.
  EXPECT_TRUE(failed["result"]["isError"].get<bool>());
  EXPECT_THAT(failed["result"]["content"][0]["text"].get<std::string>(),
              testing::StartsWith("Abfrage fehlgeschlagen: Verbindung zu 127.0.0.1:9 "
                                  "fehlgeschlagen: "));
}
