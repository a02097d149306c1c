#pragma once

// The detectors and the enhancer log through the toolkit's AppLogger. Until the logging
// foundation is part of the build this falls back to a logger that records nothing, so the
// call sites stay as they will be.
#if __has_include("Logging/AppLogger.h")
#include "Logging/AppLogger.h"
namespace drovan::vad_detail {
using Logger = ::drovan::AppLogger;
}
#else
#include <string>
#include <string_view>
namespace drovan::vad_detail {
class Logger {
 public:
  explicit Logger(std::string category) : category_(std::move(category)) {}
  void debug(std::string_view) const noexcept {}
  void info(std::string_view) const noexcept {}
  void warning(std::string_view) const noexcept {}
  void error(std::string_view) const noexcept {}

 private:
  std::string category_;
};
}  // namespace drovan::vad_detail
#endif
