#pragma once

#include <memory>

#include "coregraphics/EventFlags.h"
#include "coregraphics/EventSource.h"

namespace coregraphics {

// The keyboard side of the desktop's event system.
class EventSystem {
 public:
  virtual ~EventSystem() = default;
  // Modifier keys held right now, across all input devices.
  virtual EventFlags flagsState() = 0;
  // Nothing when synthetic events cannot be posted at all.
  virtual std::unique_ptr<EventSource> makeEventSource() = 0;
};

}  // namespace coregraphics
