#pragma once

#include <memory>
#include <string>

#include "process/Subprocess.h"

namespace testsupport {

// A private Xvfb server on a display number it picks itself (no clash with other test
// runs), for child programs that need a display of their own. Stopped when destroyed, which
// also ends every client still connected. A test's own windows use x11/VirtualDisplay, the
// process's shared display, instead.
class XvfbProcess {
 public:
  XvfbProcess();
  ~XvfbProcess();
  bool running() const { return !name_.empty(); }
  // ":N"
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Subprocess> server_;
  std::string name_;
};

}  // namespace testsupport
