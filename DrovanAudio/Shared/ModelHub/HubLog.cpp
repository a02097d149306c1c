#include "ModelHub/HubLog.h"

#include <mutex>

#include "Logging/AppLogger.h"

namespace drovan {
namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
HubLogSink& sinkSlot() {
  static HubLogSink sink;
  return sink;
}
}  // namespace

void hubLog(HubLogLevel level, const std::string& category, const std::string& message) {
  HubLogSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) sink(level, category, message);
  AppLogger(category).log(static_cast<AppLogger::Level>(static_cast<int>(level)), message);
}

HubLogSink setHubLogSink(HubLogSink sink) {
  std::lock_guard lock(sinkMutex());
  HubLogSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

}  // namespace drovan
