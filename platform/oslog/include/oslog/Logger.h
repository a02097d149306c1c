#pragma once

#include <string>
#include <string_view>

#include "oslog/LogType.h"

namespace oslog {

// A unified-logging logger for one subsystem and category. On Linux the entries go to
// syslog (facility user, the program's name and pid as ident) as
// "[<subsystem>:<category>] <message>", at the priority of the type: debug → LOG_DEBUG,
// info → LOG_INFO, default → LOG_NOTICE, error → LOG_ERR, fault → LOG_CRIT. While a
// LogCapture exists the entries go to it instead (tests read them there).
//
// A small immutable value; copy and share it freely; logging never fails and never throws.
class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  // Whether entries of `type` are recorded at all (see setTypeEnabled).
  bool isEnabled(LogType type) const noexcept;
  // Records `message` unchanged (no formatting, no privacy redaction) when the type is
  // enabled.
  void log(LogType type, std::string_view message) const noexcept;

  void debug(std::string_view message) const noexcept { log(LogType::debug, message); }
  void info(std::string_view message) const noexcept { log(LogType::info, message); }
  void notice(std::string_view message) const noexcept { log(LogType::notice, message); }
  void error(std::string_view message) const noexcept { log(LogType::error, message); }
  void fault(std::string_view message) const noexcept { log(LogType::fault, message); }

  // Process-wide switch per type, all enabled at start (the system logger filters further
  // by its own configuration). Meant for tests and diagnostics.
  static void setTypeEnabled(LogType type, bool enabled) noexcept;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace oslog
