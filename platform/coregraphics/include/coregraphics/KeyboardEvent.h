#pragma once

#include "coregraphics/EventFlags.h"

namespace coregraphics {

// A synthetic key press or release that has not been posted yet.
struct KeyboardEvent {
  VirtualKey virtualKey = 0;
  bool keyDown = true;
  EventFlags flags = 0;
};

}  // namespace coregraphics
