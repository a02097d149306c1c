#include "ModelHub/HubLog.h"

#include <mutex>

#include "Logging/AppLogger.h"
#include "foundation/PrintableText.h"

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
  // Hub lines quote server answers, names and error texts from damaged files.
  AppLogger(category).log(static_cast<AppLogger::Level>(static_cast<int>(level)),
                          foundation::printableText(message));
}

HubLogSink setHubLogSink(HubLogSink sink) {
  std::lock_guard lock(sinkMutex());
  HubLogSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

}  // namespace drovan
