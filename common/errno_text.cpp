#include "common/errno_text.hpp"

#include <cstring>

std::string errno_text(int error) {
  char buffer[256];
  // The GNU strerror_r: it hands back its own static text or fills `buffer`, never failing.
  return ::strerror_r(error, buffer, sizeof buffer);
}
