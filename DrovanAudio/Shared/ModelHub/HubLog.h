#pragma once

#include <functional>
#include <string>

namespace drovan {

// The hub client's log seam: every line goes to the toolkit logger under its category, and to
// an installable sink (none by default), which tests use to observe warnings.
// Same order and values as AppLogger::Level.
enum class HubLogLevel { debug, info, notice, warning, error, fault };

using HubLogSink =
    std::function<void(HubLogLevel level, const std::string& category, const std::string& message)>;

void hubLog(HubLogLevel level, const std::string& category, const std::string& message);
// Installs `sink` (or none) and returns the previous one; safe from any thread.
HubLogSink setHubLogSink(HubLogSink sink);

}  // namespace drovan
