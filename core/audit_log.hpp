#pragma once
#include "core/config.hpp"

#include <filesystem>
#include <string_view>

// zugriffe.log in the settings folder.
std::filesystem::path audit_path();

// Appends one line "time\tmandant\ttool\toutcome\tsql\n" while audit_log is on (TAB and line feed
// inside the Mandant, outcome and SQL fields become blanks), rotating at
// 5,242,880 bytes to zugriffe.log.1. Never fails towards the caller: a failure is one
// "[zelvoai-mcp] Protokoll nicht schreibbar: {}" line on stderr.
void append_audit_line(const Config& config, std::string_view mandant, std::string_view tool,
                       std::string_view sql, std::string_view outcome);
