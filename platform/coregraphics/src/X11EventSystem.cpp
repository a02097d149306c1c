/*
 * Reads modifier keys from an X server and posts synthetic key events to it through XTest. The
 * connection is opened on first need, tried again on the next call after a failure, and borrowed
 * by the sources made here, so the event system must outlive them. An event comes from
 * keyboardEvent with no flags, and post turns the flags it has by then into extra modifier presses
 * or releases.
 */
#include "coregraphics/X11EventSystem.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x11/Connection.h"

namespace coregraphics {
namespace {

// evdev key codes (linux/input-event-codes.h) of the ANSI virtual keys we post.
struct KeyPosition {
  VirtualKey virtualKey;
  unsigned int evdevCode;
};
constexpr KeyPosition kPositions[] = {
    {0, 30},  // A
    {1, 31},  // S
    {2, 32},  // D
    {6, 44},  // Z
    {7, 45},  // X
    {8, 46},  // C
    {9, 47},  // V
};
// X servers with the evdev rules number keys as evdev code + 8.
constexpr unsigned int kEvdevOffset = 8;

class X11EventSource : public EventSource {
 public:
  explicit X11EventSource(x11::Connection& connection) : connection_(connection) {}

  std::optional<KeyboardEvent> keyboardEvent(VirtualKey key, bool keyDown) override {
    if (x11KeyCodeFor(key) == 0) return std::nullopt;
    return KeyboardEvent{key, keyDown, 0};
  }

  // A key press carries its modifiers by pressing them first; a release lets them go after.
  void post(const KeyboardEvent& event) override {
    const x11::Connection::Deadline bounded(connection_);
    ::Display* d = connection_.display();
    std::vector<KeyCode> modifiers;
    auto add = [&](EventFlags mask, KeySym sym) {
      if (event.flags & mask) {
        KeyCode code = XKeysymToKeycode(d, sym);
        if (code != 0) modifiers.push_back(code);
      }
    };
    add(maskShift, XK_Shift_L);
    // Either bit, or both, yields a single Control key.
    add(maskControl | maskCommand, XK_Control_L);
    add(maskAlternate, XK_Alt_L);
    unsigned int key = x11KeyCodeFor(event.virtualKey);
    if (event.keyDown) {
      for (KeyCode m : modifiers) XTestFakeKeyEvent(d, m, True, CurrentTime);
      XTestFakeKeyEvent(d, key, True, CurrentTime);
    } else {
      XTestFakeKeyEvent(d, key, False, CurrentTime);
      // Released in reverse order of pressing. A release needs the same flags as its press:
      // maskCommand on the press of C and no flags on its release would leave Control held down.
      for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        XTestFakeKeyEvent(d, *it, False, CurrentTime);
      }
    }
    XSync(d, False);
  }

 private:
  x11::Connection& connection_;
};

}  // namespace

unsigned int x11KeyCodeFor(VirtualKey key) {
  for (const auto& p : kPositions) {
    // For keyANSI_C (8) the table gives 46, so the result is 54. X key codes start at 8, so 0
    // cannot be a real one.
    if (p.virtualKey == key) return p.evdevCode + kEvdevOffset;
  }
  return 0;
}

X11EventSystem::X11EventSystem(std::string displayName) : displayName_(std::move(displayName)) {}
// Defined here because unique_ptr needs the complete Connection type to destroy it, and the header
// only declares the name.
X11EventSystem::~X11EventSystem() = default;

EventFlags X11EventSystem::flagsState() {
  if (!connection_) connection_ = x11::Connection::open(displayName_);
  if (!connection_) return 0;
  const x11::Connection::Deadline bounded(*connection_);
  ::Display* d = connection_->display();
  ::Window root = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, connection_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask) ||
      connection_->broken())
    return 0;
  EventFlags flags = 0;
  if (mask & LockMask) flags |= maskAlphaShift;
  if (mask & ShiftMask) flags |= maskShift;
  if (mask & ControlMask) flags |= maskControl;
  if (mask & Mod1Mask) flags |= maskAlternate;
  // Not the reverse of post, where maskCommand presses Control: a held Control reads back as
  // maskControl.
  if (mask & Mod4Mask) flags |= maskCommand;
  return flags;
}

std::unique_ptr<EventSource> X11EventSystem::makeEventSource() {
  if (!connection_) connection_ = x11::Connection::open(displayName_);
  if (!connection_) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  const x11::Connection::Deadline bounded(*connection_);
  if (!XTestQueryExtension(connection_->display(), &eventBase, &errorBase, &major, &minor) ||
      connection_->broken()) {
    return nullptr;
  }
  return std::make_unique<X11EventSource>(*connection_);
}

}  // namespace coregraphics
