#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

// "HH:mm:ss.SSS": the 24-hour local time of day with milliseconds ("14:03:07.412"), in the
// process's time zone.
std::string timeOfDayWithMilliseconds(std::chrono::system_clock::time_point time);

// HTTP dates in the fixed form "EEE, dd MMM yyyy HH:mm:ss zzz" (English names, 24-hour
// clock), e.g. "Sun, 06 Nov 1994 08:49:37 GMT". The zone must be GMT or UTC; day and
// month names are matched without regard to case and the weekday is not checked against
// the date. Nothing for any other text or an impossible date.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);
std::string formatHttpDate(std::chrono::system_clock::time_point time);

}  // namespace foundation
