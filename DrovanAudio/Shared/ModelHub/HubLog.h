#pragma once

#include <string>

namespace drovan {

// The hub client's log lines: each goes to the toolkit logger under its category, made
// printable first (hub lines quote server answers, names and error texts from damaged files).
// Tests read them through the platform's log capture (oslog::LogCapture).
// Same order and values as AppLogger::Level.
enum class HubLogLevel { debug, info, notice, warning, error, fault };

void hubLog(HubLogLevel level, const std::string& category, const std::string& message);

}  // namespace drovan
