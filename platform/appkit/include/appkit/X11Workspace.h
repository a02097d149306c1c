#pragma once

#include <memory>
#include <string>

#include "appkit/Workspace.h"

namespace x11 {
class Connection;
}

namespace appkit {

// The frontmost application is the client of the active X window. Its name is the
// instance part of WM_CLASS (or the process name), its bundle identifier the class part,
// its process identifier _NET_WM_PID.
class X11Workspace : public Workspace {
 public:
  explicit X11Workspace(std::string displayName = {});
  ~X11Workspace() override;
  std::optional<RunningApplication> frontmostApplication() override;

 private:
  std::string displayName_;
  std::unique_ptr<x11::Connection> connection_;
};

}  // namespace appkit
