#pragma once

#include <functional>
#include <string>

namespace drovan {

// The hub client's log seam. It forwards to the toolkit logger once that exists; until then
// lines go to an installable sink (none by default), which tests use to observe warnings.
enum class HubLogLevel { debug, info, notice, warning, error, fault };

using HubLogSink =
    std::function<void(HubLogLevel level, const std::string& category, const std::string& message)>;

void hubLog(HubLogLevel level, const std::string& category, const std::string& message);
// Installs `sink` (or none) and returns the previous one; safe from any thread.
HubLogSink setHubLogSink(HubLogSink sink);

}  // namespace drovan
