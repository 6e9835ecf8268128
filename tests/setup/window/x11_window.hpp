#pragma once
#include <vector>

// Small X11 helpers for the window tests, kept apart because Xlib's macros (None, Bool, Status)
// collide with GoogleTest's names.
namespace x11 {

// Asks the window to close as a window manager would, with a WM_DELETE_WINDOW message (Xvfb runs
// no window manager). False when the display cannot be reached.
bool request_close(unsigned long window);

struct WindowFacts {
  int width = 0;
  int height = 0;
  std::vector<long> icon; // _NET_WM_ICON: width, height, then ARGB pixels
};

WindowFacts window_facts(unsigned long window);

} // namespace x11
