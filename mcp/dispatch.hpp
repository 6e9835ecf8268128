#pragma once
#include "core/config.hpp"
#include "mcp/mandant.hpp"
#include "mcp/protocol.hpp"

#include <vector>

// The complete answer for one request that carries an id.
Response handle_request(const Config& config, const std::vector<Mandant>& mandanten,
                        const Request& request);
