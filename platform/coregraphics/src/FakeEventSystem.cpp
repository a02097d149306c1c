/*
 * Replays modifier state from a script and records posted events; sources write into the system
 * that made them, which must outlive them.
 */
#include "coregraphics/FakeEventSystem.h"

namespace coregraphics {
namespace {

class FakeEventSource : public EventSource {
 public:
  explicit FakeEventSource(FakeEventSystem& system) : system_(system) {}
  std::optional<KeyboardEvent> keyboardEvent(VirtualKey key, bool keyDown) override {
    if (!system_.canCreateEvents) return std::nullopt;
    return KeyboardEvent{key, keyDown, 0};
  }
  void post(const KeyboardEvent& event) override {
    system_.posted.push_back(event);
    // Called after the event is recorded, so the callback finds it at the end of posted.
    if (system_.onPost) system_.onPost(event);
  }

 private:
  FakeEventSystem& system_;
};

}  // namespace

// The first query passes 0.
EventFlags FakeEventSystem::flagsState() { return flagsScript(flagsQueries++); }

std::unique_ptr<EventSource> FakeEventSystem::makeEventSource() {
  if (!canCreateSource) return nullptr;
  return std::make_unique<FakeEventSource>(*this);
}

}  // namespace coregraphics
