#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "oslog/Logger.h"

namespace drovan {

// The toolkit's one logging facility. Each message goes to the unified log under the
// logger's subsystem and category; warnings and above are also mirrored as one line on
// standard error. A small immutable value: copy and share it freely. Logging never fails.
class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // The two process-wide settings, read and written under one lock.
  struct Configuration {
    Level minimumLevel = Level::debug;
    bool mirrorsToConsole = true;
    bool operator==(const Configuration&) const = default;
  };

  // Subsystem: the value of defaultSubsystem() at the moment of construction.
  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const oslog::Logger& osLogger() const noexcept { return osLogger_; }
  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  void debug(std::string_view message) const noexcept { log(Level::debug, message); }
  void info(std::string_view message) const noexcept { log(Level::info, message); }
  void notice(std::string_view message) const noexcept { log(Level::notice, message); }
  void warning(std::string_view message) const noexcept { log(Level::warning, message); }
  void error(std::string_view message) const noexcept { log(Level::error, message); }
  void fault(std::string_view message) const noexcept { log(Level::fault, message); }
  void log(Level level, std::string_view message) const noexcept;

  // Process-wide settings; readable and writable from any thread.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);
  static Level minimumLevel();
  static void setMinimumLevel(Level level);
  static bool mirrorsToConsole();
  static void setMirrorsToConsole(bool mirrors);
  static Configuration configuration();

  // Raw values 0...5; nothing for any other number.
  static std::optional<Level> levelFromRawValue(int rawValue) noexcept;
  static int rawValue(Level level) noexcept { return static_cast<int>(level); }
  // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
  static std::string_view tag(Level level) noexcept;
  static oslog::LogType logType(Level level) noexcept;
  static bool isMirrored(Level level) noexcept { return level >= Level::warning; }

  // "[HH:mm:ss.SSS] [TAG] [DrovanAudio.<category>] <message>\n", in local time.
  static std::string mirrorLine(Level level, std::string_view category, std::string_view message,
                                std::chrono::system_clock::time_point time);
  // Writes the mirror line for now to standard error in one write. A failed write is
  // dropped: standard output belongs to the programs' machine-read results.
  static void writeMirrorLine(Level level, std::string_view category,
                              std::string_view message) noexcept;

 private:
  oslog::Logger osLogger_;
  std::string subsystem_;
  std::string category_;
};

}  // namespace drovan
