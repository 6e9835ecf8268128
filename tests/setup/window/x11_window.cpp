/*
 * Opens a new Xlib display connection on each call, uses it for the given window id, and closes it
 * again. The two helpers therefore share no state and can be called in any order.
 */
#include "tests/setup/window/x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace x11 {

bool request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // This mimics a window manager's close request: the message type is WM_PROTOCOLS, the first long
  // is the WM_DELETE_WINDOW atom and the second is the timestamp.
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

WindowFacts window_facts(unsigned long window) {
  WindowFacts facts;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    // With no display, the facts stay at zero size with an empty icon.
    return facts;
  }
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes)) {
    facts.width = attributes.width;
    facts.height = attributes.height;
  }
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // Reads at most 1 << 20 32-bit items from offset 0. Anything beyond that is only reported in
  // `after` and is not read.
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // Format 32 properties come as longs, whatever their size.
    const auto* values = reinterpret_cast<const long*>(data);
    facts.icon.assign(values, values + count);
    XFree(data);
  }
  XCloseDisplay(display);
  return facts;
}

} // namespace x11
