#pragma once

#include <string>

// Xlib's own typedef, without pulling its macros (None, Bool, Status, ...) into every test.
typedef struct _XDisplay Display;

namespace testsupport {

// An Xvfb server of this test process, on a display number Xvfb picks itself (so parallel
// tests never collide), made the process's DISPLAY. The server ends by itself when the
// process, its last client, goes away: killing it earlier would take down any toolkit still
// connected to it (GTK exits the process when its display disappears).
class VirtualDisplay {
 public:
  // The process's one virtual display, started on first use; throws when Xvfb cannot start.
  static VirtualDisplay& shared();

  const std::string& name() const { return name_; }
  // A connection of the test's own, for creating and inspecting windows.
  Display* connection() const { return connection_; }

 private:
  VirtualDisplay();
  std::string name_;
  Display* connection_ = nullptr;
};

}  // namespace testsupport
