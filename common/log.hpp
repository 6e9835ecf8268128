#pragma once
#include <string_view>

// Writes "[zelvoai-mcp] " + message + "\n" to standard error as one line: line feeds and carriage
// returns inside the message become blanks. The line goes out in one write call where the pipe
// takes it whole, so that lines from several threads do not interleave. stdout belongs to the MCP
// client and is never used here.
void log_line(std::string_view message);

// The same with a prefix of the caller's choice (the setup program writes "[zelvoaibridge] ").
void log_line_with_prefix(std::string_view prefix, std::string_view message);
