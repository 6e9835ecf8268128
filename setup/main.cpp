#include "setup/startup.hpp"

namespace {

// The program entry. Arguments are read where they matter (whether this is a start at login),
// not here.
[[noreturn]] void setup_main() {
  run();
}

} // namespace

int main() {
  setup_main();
}
