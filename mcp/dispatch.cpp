#include "mcp/dispatch.hpp"

#include "core/settings_paths.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/tools.hpp"

#include <fmt/format.h>

namespace {

using nlohmann::json;

std::string unavailable_message() {
  return fmt::format("Es ist keine Verbindung zur JTL-Datenbank eingerichtet. Der Zugang wird "
                     "entweder aus ZelvoConnect übernommen oder in {} hinterlegt.",
                     config_path().string());
}

json initialize_result(const json& params) {
  std::string version = "2024-11-05";
  if (params.is_object()) {
    const auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      version = it->get<std::string>();
    }
  }
  return json{{"protocolVersion", version},
              {"capabilities", json{{"tools", json::object()}}},
              {"serverInfo", json{{"name", "zelvo-ai-bridge"}, {"version", "0.3.1"}}}};
}

// What a request's `params` are read for: only these members are built, so that a client's
// large unused parts cost nothing beyond the line itself.
constexpr MemberPick k_initialize_params[] = {{"protocolVersion"}};
// Every member of `arguments` that a tool or the Mandant choice reads.
constexpr MemberPick k_tool_arguments[] = {
    {"filter"}, {"mandant"}, {"max_rows"}, {"sql"}, {"table"}};
constexpr MemberPick k_call_params[] = {{"arguments", k_tool_arguments}, {"name"}};

// The bytes a tool's text may take, escaped, in the answer line for `id`: the whole line, line
// feed included, stays within k_result_text_limit.
std::size_t text_room(const std::string& id) {
  const std::size_t frame = response_text(success_response(id, tool_result("", false))).size() + 1;
  return frame < k_result_text_limit ? k_result_text_limit - frame : 0;
}

ToolAnswer call_tool(const Config& config, const std::vector<Mandant>& mandanten,
                     const std::string& name, const json& arguments, std::size_t room) {
  if (!has_usable_mandant(mandanten)) {
    return {unavailable_message(), true};
  }
  if (name == "jtl_mandanten_auflisten") {
    return {list_mandanten(mandanten), false};
  }
  const auto mandant = resolve_mandant(mandanten, arguments);
  if (!mandant) {
    return {mandant.error(), true};
  }
  if (name == "jtl_query") {
    return jtl_query(config, **mandant, arguments, room);
  }
  if (name == "jtl_write") {
    return jtl_write(config, **mandant, arguments);
  }
  if (name == "jtl_list_tables") {
    return jtl_list_tables(**mandant, arguments, room);
  }
  if (name == "jtl_describe_table") {
    return jtl_describe_table(**mandant, arguments, room);
  }
  return {"Unbekanntes Werkzeug: " + name, true};
}

} // namespace

Response handle_request(const Config& config, const std::vector<Mandant>& mandanten,
                        const Request& request) {
  const std::string& method = request.method;
  if (method == "ping") {
    return success_response(request.id, json::object());
  }
  if (method == "initialize") {
    return success_response(request.id,
                            initialize_result(read_params(request, k_initialize_params)));
  }
  if (method == "tools/list") {
    // Without a usable connection the catalogue is still listed, so that the client can show what
    // the bridge would offer; every call then answers the set-up notice.
    return success_response(request.id,
                            json{{"tools", tool_definitions(config.allow_writes, mandanten)}});
  }
  if (method == "tools/call") {
    const json params = read_params(request, k_call_params);
    const auto name = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || name == params.end() || !name->is_string()) {
      return error_response(request.id, -32602, "Feld 'name' fehlt");
    }
    const auto args = params.find("arguments");
    const json no_arguments = json::object();
    const json& arguments = args == params.end() ? no_arguments : *args;
    ToolAnswer answer =
        call_tool(config, mandanten, name->get<std::string>(), arguments, text_room(request.id));
    return success_response(request.id, tool_result(std::move(answer.text), answer.is_error));
  }
  return error_response(request.id, -32601, "Unbekannte Methode: " + method);
}
