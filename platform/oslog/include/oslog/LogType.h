#pragma once

#include <string_view>

namespace oslog {

// The unified-logging message types, in increasing severity. `notice` is the platform's
// "default" type.
enum class LogType { debug = 0, info = 1, notice = 2, error = 3, fault = 4 };

// "debug", "info", "default", "error", "fault".
std::string_view logTypeName(LogType type) noexcept;

}  // namespace oslog
