#pragma once
#include "core/config.hpp"

#include <ostream>

// Writes the --check report to `out` and returns the exit code: 0 ready, 1 no credentials,
// 2 some connection skipped or unreachable.
int run_self_test(const Config& config, std::ostream& out);
