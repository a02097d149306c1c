#pragma once

#include <optional>

#include "coregraphics/KeyboardEvent.h"

namespace coregraphics {

// A source of synthetic input events for the combined session state.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Nothing when the key cannot be expressed on this desktop.
  virtual std::optional<KeyboardEvent> keyboardEvent(VirtualKey key, bool keyDown) = 0;
  // Posts at the hardware-event level, so the focused client sees it as typed.
  virtual void post(const KeyboardEvent& event) = 0;
};

}  // namespace coregraphics
