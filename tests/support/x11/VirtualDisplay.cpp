/*
 * Spawns Xvfb, reads the display number it reports through a pipe, points the process's
 * environment at that display and opens an Xlib connection to it. Each step needs the one before,
 * and a failure throws.
 */
#include "x11/VirtualDisplay.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// If the constructor throws, the static stays uninitialised and the next call tries again.
VirtualDisplay& VirtualDisplay::shared() {
  // Never destroyed: the connection has to stay open until the process ends (see the header).
  static VirtualDisplay* display = new VirtualDisplay();
  return *display;
}

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  // Both ends start close-on-exec; the F_DUPFD copy does not carry that flag, so it alone survives
  // into Xvfb.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("VirtualDisplay: pipe failed");
  // Xvfb writes the display number to the write end, which it must inherit.
  const int writeEnd = fcntl(fds[1], F_DUPFD, 10);
  close(fds[1]);
  const std::string displayFd = std::to_string(writeEnd);
  std::vector<std::string> args = {"Xvfb",       "-displayfd", displayFd, "-nolisten",  "tcp",
                                   "-terminate", "-screen",    "0",       "1024x768x24"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read loop would never see end of file if Xvfb died
  // without reporting.
  close(writeEnd);
  if (spawned != 0) {
    close(fds[0]);
    throw std::runtime_error("VirtualDisplay: cannot run Xvfb");
  }
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("VirtualDisplay: Xvfb reported no display");
  }
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
  // Toolkits that prefer Wayland would otherwise bypass the new display.
  unsetenv("WAYLAND_DISPLAY");
  connection_ = XOpenDisplay(name_.c_str());
  if (connection_ == nullptr)
    throw std::runtime_error("VirtualDisplay: cannot connect to " + name_);
}

}  // namespace testsupport
