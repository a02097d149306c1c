/*
 * Filters log entries by type and delivers them to the current capture or to syslog. The type
 * switches are shared by all loggers and checked first, so a disabled entry costs one atomic read.
 * The capture is looked up afresh for each enabled entry, so a logger made before a capture still
 * reaches it.
 */
#include "oslog/Logger.h"

#include <syslog.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "LoggerSink.h"

namespace oslog {

namespace {

// Indexed by the numeric value of LogType, so a new type needs a slot here and an initial true.
std::array<std::atomic<bool>, 5> enabledTypes{true, true, true, true, true};

int priorityOf(LogType type) {
  switch (type) {
    case LogType::debug:
      return LOG_DEBUG;
    case LogType::info:
      return LOG_INFO;
    case LogType::notice:
      return LOG_NOTICE;
    case LogType::error:
      return LOG_ERR;
    case LogType::fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

std::string_view logTypeName(LogType type) noexcept {
  switch (type) {
    case LogType::debug:
      return "debug";
    case LogType::info:
      return "info";
    case LogType::notice:
      return "default";
    case LogType::error:
      return "error";
    case LogType::fault:
      return "fault";
  }
  return "default";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(LogType type) const noexcept {
  // Relaxed order is enough because the flag guards no other data.
  return enabledTypes[static_cast<std::size_t>(type)].load(std::memory_order_relaxed);
}

void Logger::setTypeEnabled(LogType type, bool enabled) noexcept {
  enabledTypes[static_cast<std::size_t>(type)].store(enabled, std::memory_order_relaxed);
}

void Logger::log(LogType type, std::string_view message) const noexcept {
  if (!isEnabled(type)) return;
  try {
    if (auto capture = detail::currentCapture()) {
      // Built before the lock is taken, so the string copies don't hold up other threads.
      LogRecord record{subsystem_, category_, type, std::string(message),
                       std::chrono::system_clock::now()};
      std::lock_guard lock(capture->mutex);
      capture->records.push_back(std::move(record));
      return;
    }
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog(nullptr, LOG_PID, LOG_USER); });
    std::string line;
    // The 4 covers "[", ":", "]" and the space: "app", "net" and "up" need 3 + 3 + 2 + 4 = 12
    // characters, as in "[app:net] up".
    line.reserve(subsystem_.size() + category_.size() + message.size() + 4);
    line += '[';
    line += subsystem_;
    line += ':';
    line += category_;
    line += "] ";
    line += message;
    ::syslog(priorityOf(type), "%s", line.c_str());
  } catch (...) {
    // Out of memory while logging: the entry is lost, the caller carries on.
  }
}

}  // namespace oslog
