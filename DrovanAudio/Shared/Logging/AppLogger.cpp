/*
 * Filters each message by the process-wide minimum level, then offers it to two independent
 * outputs: the unified log and, from warning upwards, a line on standard error. Settings live in
 * one shared state that is created on first use. Two mutexes guard it, one for the level and
 * mirror settings and one for the default subsystem, and no function here holds both.
 */
#include "Shared/Logging/AppLogger.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "foundation/DateText.h"

namespace drovan {
namespace {

struct SharedState {
  std::mutex mutex;
  AppLogger::Configuration configuration;
  std::mutex subsystemMutex;
  std::string defaultSubsystem = "com.drovaninference";
};

SharedState& shared() {
  // Never destroyed: loggers may run during static destruction of other objects.
  static SharedState* state = new SharedState();
  return *state;
}

}  // namespace

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

// The member order matters: osLogger_ is declared first and reads both strings before the later
// initializers move them away.
AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(subsystem, category),
      subsystem_(std::move(subsystem)),
      category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const noexcept {
  // One snapshot serves the whole call, so a setting changed by another thread midway cannot apply
  // to half of a message.
  const Configuration snapshot = configuration();
  if (rawValue(level) < rawValue(snapshot.minimumLevel)) return;
  const oslog::LogType type = logType(level);
  // This check gates the unified log only; a warning that is disabled there can still reach the
  // mirror.
  if (osLogger_.isEnabled(type)) osLogger_.log(type, message);
  if (isMirrored(level) && snapshot.mirrorsToConsole) writeMirrorLine(level, category_, message);
}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(shared().subsystemMutex);
  return shared().defaultSubsystem;
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(shared().subsystemMutex);
  shared().defaultSubsystem = std::move(subsystem);
}

AppLogger::Configuration AppLogger::configuration() {
  std::lock_guard lock(shared().mutex);
  return shared().configuration;
}

AppLogger::Level AppLogger::minimumLevel() { return configuration().minimumLevel; }

// Changes one field in place under the lock, so a simultaneous change to the mirror setting is not
// lost. Getters copy the whole configuration through configuration(), which takes the same
// non-recursive mutex and so must not be called from here.
void AppLogger::setMinimumLevel(Level level) {
  std::lock_guard lock(shared().mutex);
  shared().configuration.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() { return configuration().mirrorsToConsole; }

void AppLogger::setMirrorsToConsole(bool mirrors) {
  std::lock_guard lock(shared().mutex);
  shared().configuration.mirrorsToConsole = mirrors;
}

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) noexcept {
  // These bounds must follow the Level enum, since the cast below does no checking of its own.
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

std::string_view AppLogger::tag(Level level) noexcept {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::notice:
      return "NOTICE";
    case Level::warning:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::fault:
      return "FAULT";
  }
  // Reached only when a Level holds a number outside the enumerators; it is then treated as the
  // most severe.
  return "FAULT";
}

oslog::LogType AppLogger::logType(Level level) noexcept {
  switch (level) {
    case Level::debug:
      return oslog::LogType::debug;
    case Level::info:
      return oslog::LogType::info;
    case Level::notice:
      return oslog::LogType::notice;
    case Level::warning:
    // Warnings share the error type in the unified log, so only the mirror line's tag tells the
    // two apart.
    case Level::error:
      return oslog::LogType::error;
    case Level::fault:
      return oslog::LogType::fault;
  }
  return oslog::LogType::fault;
}

std::string AppLogger::mirrorLine(Level level, std::string_view category, std::string_view message,
                                  std::chrono::system_clock::time_point time) {
  std::string line;
  // The fixed part needs at most 40 characters: 12 for the time, 6 for the longest tag, NOTICE,
  // and 22 for brackets, spaces, the prefix and the newline.
  line.reserve(40 + category.size() + message.size());
  line += '[';
  line += foundation::timeOfDayWithMilliseconds(time);
  line += "] [";
  line += tag(level);
  line += "] [DrovanAudio.";
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void AppLogger::writeMirrorLine(Level level, std::string_view category,
                                std::string_view message) noexcept {
  // The function is noexcept, so an exception escaping the formatting would end the process.
  try {
    const std::string line = mirrorLine(level, category, message, std::chrono::system_clock::now());
    const char* data = line.data();
    std::size_t left = line.size();
    // A write may accept only part of the line. If 60 of 100 bytes go out, the next pass sends the
    // remaining 40 from where the last one stopped; an interrupted call is repeated unchanged.
    while (left > 0) {
      const ssize_t written = ::write(STDERR_FILENO, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // Nowhere left to report it: standard output is the programs' result channel.
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  } catch (...) {
    // Out of memory while formatting: logging never fails toward its caller.
  }
}

}  // namespace drovan
