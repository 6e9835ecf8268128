#pragma once
#include "mcp/config.hpp"
#include "mcp/mandant.hpp"
#include "mcp/protocol.hpp"

#include <nlohmann/json.hpp>

#include <vector>

// The complete answer object for one request that carries an id.
nlohmann::json handle_request(const Config& config, const std::vector<Mandant>& mandanten,
                              const Request& request);
