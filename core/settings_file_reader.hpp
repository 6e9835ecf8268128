#pragma once
#include "common/result.hpp"
#include "core/settings_files.hpp"

#include <string_view>

// Strict readers: exact types, duplicate known keys refused, unknown keys skipped, array forms,
// errors with " at line {} column {}". A protected `password` in the own file is turned back
// into the plain password (an undecodable protected value reads as empty).
Result<OwnFile> parse_own_file(std::string_view text);
Result<ZelvoConnectFile> parse_zelvo_connect_file(std::string_view text);
