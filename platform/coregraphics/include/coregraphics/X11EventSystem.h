#pragma once

#include <memory>
#include <string>

#include "coregraphics/EventSystem.h"

namespace x11 {
class Connection;
}

namespace coregraphics {

// Event system over the X server: modifier state from the core pointer query, synthetic
// keys through the XTest extension. Virtual keys are mapped by physical position (evdev
// key codes), so the copy key is found wherever the user's layout puts the letter.
// The shortcut modifier (maskCommand) is pressed as Control, the shortcut key of this
// desktop; the Super key reads back as maskCommand.
class X11EventSystem : public EventSystem {
 public:
  explicit X11EventSystem(std::string displayName = {});
  ~X11EventSystem() override;
  EventFlags flagsState() override;
  std::unique_ptr<EventSource> makeEventSource() override;

 private:
  std::string displayName_;
  std::unique_ptr<x11::Connection> connection_;
};

// The X key code of a virtual key on a server using evdev key codes; 0 when unmapped.
unsigned int x11KeyCodeFor(VirtualKey key);

}  // namespace coregraphics
