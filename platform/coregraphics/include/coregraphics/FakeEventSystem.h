#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "coregraphics/EventSystem.h"

namespace coregraphics {

// In-memory event system: modifier state comes from a script, posted events are recorded.
class FakeEventSystem : public EventSystem {
 public:
  EventFlags flagsState() override;
  std::unique_ptr<EventSource> makeEventSource() override;

  // Called for each flagsState() query with the number of earlier queries.
  std::function<EventFlags(int)> flagsScript = [](int) { return EventFlags{0}; };
  bool canCreateSource = true;
  bool canCreateEvents = true;
  int flagsQueries = 0;
  std::vector<KeyboardEvent> posted;
  // Runs after every posted event (tests use it to play the focused application).
  std::function<void(const KeyboardEvent&)> onPost;
};

}  // namespace coregraphics
