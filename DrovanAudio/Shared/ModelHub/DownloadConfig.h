#pragma once

#include <cstdint>
#include <string>

namespace drovan {

// Tuning of hub transfers. A stall is fewer than `minStallBytes` arriving within `stallWindow`
// seconds; either value at or below its off point (minStallBytes < 1, stallWindow <= 0) turns
// the stall watchdog off. A `timeout` of 0 or less puts no limit on a request.
// `maxConcurrentFiles` below 1 fetches one file at a time. Every value is accepted: a value
// without meaning (NaN) takes the off behaviour, so a NaN timeout is no limit and a NaN stall
// window no watchdog.
class DownloadConfig {
 public:
  DownloadConfig(double timeout, std::int64_t minStallBytes, double stallWindow,
                 std::int64_t maxConcurrentFiles)
      : timeout_(timeout),
        minStallBytes_(minStallBytes),
        stallWindow_(stallWindow),
        maxConcurrentFiles_(maxConcurrentFiles) {}

  static const DownloadConfig& defaultConfig() {
    static const DownloadConfig config(1800.0, 1048576, 120.0, 4);
    return config;
  }

  double timeout() const { return timeout_; }
  std::int64_t minStallBytes() const { return minStallBytes_; }
  double stallWindow() const { return stallWindow_; }
  std::int64_t maxConcurrentFiles() const { return maxConcurrentFiles_; }

  // One line for the log: every field as name=value.
  std::string description() const;

 private:
  double timeout_;
  std::int64_t minStallBytes_;
  double stallWindow_;
  std::int64_t maxConcurrentFiles_;
};

}  // namespace drovan
