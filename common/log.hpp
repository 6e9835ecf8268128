#pragma once
#include <exception>
#include <string_view>

// Writes "[zelvoai-mcp] " + message + "\n" to standard error as one line: line feeds and carriage
// returns inside the message become blanks. Lines from several threads do not interleave. When
// stderr is a pipe or a socket whose reader is behind or never reads, a line waits at most a
// moment and is then dropped, so that logging never holds up the answers on stdout (a file or a
// terminal is written as it comes). stdout belongs to the MCP client and is never used here.
void log_line(std::string_view message);

// The setup program's prefix: its lines and those of the window shell it runs.
inline constexpr std::string_view k_setup_log_prefix = "[zelvoaibridge] ";

// The same with a prefix of the caller's choice (the setup program: k_setup_log_prefix).
void log_line_with_prefix(std::string_view prefix, std::string_view message);

// For the last barrier of a thread or a main-loop callback: writes "<what>: <reason>" with the
// prefix as above, the reason being the exception's own text. Never throws; without memory even
// for the line, the line is left out.
void log_exception(std::string_view prefix, std::string_view what,
                   std::exception_ptr error) noexcept;
