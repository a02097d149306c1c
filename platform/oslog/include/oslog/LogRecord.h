#pragma once

#include <chrono>
#include <string>

#include "oslog/LogType.h"

namespace oslog {

// One entry as it reaches the log.
struct LogRecord {
  std::string subsystem;
  std::string category;
  LogType type = LogType::notice;
  std::string message;
  std::chrono::system_clock::time_point time;
};

}  // namespace oslog
