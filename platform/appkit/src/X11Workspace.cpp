/*
 * Describes the application behind the active X11 window from that window's properties. The
 * connection is opened on the first query and then kept; a failed open is tried again on the next
 * query.
 */
#include "appkit/X11Workspace.h"

#include <fstream>

#include "x11/Connection.h"
#include "x11/WindowProperties.h"

namespace appkit {
namespace {

// An unreadable entry, such as that of an ended process, leaves the name empty, and
// frontmostApplication then sets no localized name.
std::string processName(long pid) {
  if (pid <= 0) return {};
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

X11Workspace::X11Workspace(std::string displayName) : displayName_(std::move(displayName)) {}
X11Workspace::~X11Workspace() = default;

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  if (!connection_) connection_ = x11::Connection::open(displayName_);
  if (!connection_) return std::nullopt;
  auto window = x11::activeWindow(*connection_);
  if (!window) return std::nullopt;
  auto props = x11::windowProperties(*connection_, *window);
  if (!props) return std::nullopt;
  RunningApplication app;
  app.processIdentifier = props->pid;
  std::string name = !props->instanceName.empty() ? props->instanceName : processName(props->pid);
  if (!name.empty()) app.localizedName = name;
  if (!props->className.empty()) app.bundleIdentifier = props->className;
  return app;
}

}  // namespace appkit
