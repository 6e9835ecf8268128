#pragma once
#include "mcp/protocol.hpp"

#include <functional>

// Turns one request that carries an id into its complete answer.
using RequestHandler = std::function<Response(const Request&)>;

// Reads JSON-RPC messages from `in_fd`, one per line, and writes one compact answer line per
// request to `out_fd`, each written out completely before the next line is read. Notifications,
// blank lines and unreadable lines never end serving; the end of input, a read error, a line that
// is not UTF-8 and a failed write do. Diagnostics go to stderr. The caller ignores SIGPIPE, so
// that a reader that went away shows up as a failed write rather than killing the process.
void serve(int in_fd, int out_fd, const RequestHandler& handler);
