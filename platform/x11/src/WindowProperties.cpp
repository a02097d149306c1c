/*
 * Finds the window the user is working in and reads a window's descriptive properties. The window
 * manager's answer is tried first and the input focus second, and both go through the same upward
 * walk to a window carrying WM_CLASS. The recorded error flag outlives a call, so it is cleared
 * before a direct Xlib request whose errors are tested.
 */
#include "x11/WindowProperties.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace x11 {
namespace {

bool hasWmClass(Connection& c, ::Window w) {
  return c.property(w, XA_WM_CLASS, XA_STRING).has_value();
}

// Focus may sit on a child of the client's top-level window (or on a frame around it when
// a window manager reparents); find the window the client itself labelled.
std::optional<::Window> clientWindowFor(Connection& c, ::Window w) {
  // Reaching the root means no client was found; the depth limit ends the walk even if windows are
  // reparented between requests.
  for (int depth = 0; depth < 32 && w != None && w != c.root(); ++depth) {
    if (hasWmClass(c, w)) return w;
    ::Window root = None, parent = None;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // A failed property read above may have left the flag set, which would be blamed on
    // XQueryTree.
    c.resetError();
    const Connection::Deadline bounded(c);
    if (!XQueryTree(c.display(), w, &root, &parent, &children, &count) || c.hadError()) {
      return std::nullopt;
    }
    if (children) XFree(children);
    w = parent;
  }
  return std::nullopt;
}

std::string stringProperty(Connection& c, ::Window w, ::Atom name, ::Atom type) {
  auto value = c.property(w, name, type);
  if (!value || value->format != 8) return {};
  std::string text(value->bytes.begin(), value->bytes.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string latin1ToUtf8(const std::string& latin1) {
  std::string out;
  for (unsigned char ch : latin1) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      // Two bytes cover the upper half: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::optional<::Window> activeWindow(Connection& c) {
  if (auto active = c.cardinalProperty(c.root(), c.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW)) {
    if (*active != None) {
      // A stale active window yields nothing here and falls through to the focus.
      if (auto client = clientWindowFor(c, static_cast<::Window>(*active))) return client;
    }
  }
  ::Window focus = None;
  int revert = 0;
  {
    const Connection::Deadline bounded(c);
    XGetInputFocus(c.display(), &focus, &revert);
  }
  if (c.broken() || focus == None || focus == PointerRoot) return std::nullopt;
  return clientWindowFor(c, focus);
}

std::optional<WindowProperties> windowProperties(Connection& c, ::Window w) {
  XWindowAttributes attributes;
  c.resetError();
  {
    const Connection::Deadline bounded(c);
    // Serves as the existence test; later failed reads merely leave fields empty.
    if (!XGetWindowAttributes(c.display(), w, &attributes) || c.hadError()) return std::nullopt;
  }
  WindowProperties p;
  p.window = w;
  if (auto pid = c.cardinalProperty(w, c.atom("_NET_WM_PID"), XA_CARDINAL)) {
    p.pid = static_cast<long>(*pid);
  }
  if (auto wmClass = c.property(w, XA_WM_CLASS, XA_STRING); wmClass && wmClass->format == 8) {
    std::string raw(wmClass->bytes.begin(), wmClass->bytes.end());
    // "xterm\0XTerm\0" splits at 5 into xterm and XTerm; without a null, className stays empty.
    auto nul = raw.find('\0');
    p.instanceName = latin1ToUtf8(raw.substr(0, nul));
    if (nul != std::string::npos) {
      std::string rest = raw.substr(nul + 1);
      p.className = latin1ToUtf8(rest.substr(0, rest.find('\0')));
    }
  }
  p.title = stringProperty(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
  if (p.title.empty()) p.title = latin1ToUtf8(stringProperty(c, w, XA_WM_NAME, XA_STRING));
  return p;
}

}  // namespace x11
