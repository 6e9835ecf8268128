#pragma once
// The process's own freetds.conf. FreeTDS 1.3.17 can require encryption for the whole session only
// through its configuration file. Every connection gets a section of its own there (host, port,
// and the instance when there is one): for a server name that is not a section of this file,
// FreeTDS goes on to read the user's and the system's freetds.conf, whose [global] then overrides
// ours (an "encryption = off" there would send even the login in clear); and a section is the one
// form in which FreeTDS sends an instance name while still dialling the configured port.
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace freetds_conf {

// Makes the file with its [global] section, once per process, and returns the name under which
// this process opens it (the client is given that name through dbsetifile(), not through the
// environment); every later call returns the first call's outcome. The file lives in memory only
// (memfd, named "/proc/self/fd/N"): nothing on disk that a cleaner of the temporary folder could
// take away while the program runs, nothing left behind however the process ends, and, closed on
// exec, nothing a child process inherits.
[[nodiscard]] Result<std::filesystem::path> ensure();

// True when FreeTDS's reader would hand `value` back unchanged as an option value: no line
// breaks or other control characters, no ';' or '#' (comments), no white space at either end or
// twice in a row (folded), short enough for its 256-byte line buffer (longer lines are read as
// several lines, which would let a value add lines of its own).
bool carries_unchanged(std::string_view value);

// The name of a section with exactly this host, port and instance (none when `instance` is
// empty), appended to the file the first time it is asked for and reused afterwards. Section
// names are generated (a random per-process prefix and a counter), so no configured host name
// can reach another connection's section. Fails when a value is not carried unchanged, or when
// the file cannot be written.
[[nodiscard]] Result<std::string> section_for(std::string_view host, uint16_t port,
                                              std::string_view instance);

} // namespace freetds_conf
