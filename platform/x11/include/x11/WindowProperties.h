#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>

#include "x11/Connection.h"

namespace x11 {

// What a desktop knows about a top-level client window.
struct WindowProperties {
  ::Window window = None;
  long pid = 0;              // _NET_WM_PID, 0 when the client does not set it
  std::string instanceName;  // WM_CLASS res_name
  std::string className;     // WM_CLASS res_class
  std::string title;         // _NET_WM_NAME, else WM_NAME
};

// The window that has the user's attention: the window manager's _NET_ACTIVE_WINDOW, or,
// without a window manager, the client window holding the input focus (walking up from a
// focused child to the window that carries WM_CLASS). Nothing when no client has focus.
std::optional<::Window> activeWindow(Connection& connection);

// Properties of `window`; nothing when the window no longer exists.
std::optional<WindowProperties> windowProperties(Connection& connection, ::Window window);

}  // namespace x11
