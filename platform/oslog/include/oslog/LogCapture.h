#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "oslog/LogRecord.h"

namespace oslog {

// Test hook: while a LogCapture exists, every enabled entry of every Logger in the process
// is recorded here instead of being sent to syslog. Captures nest (the newest one receives;
// the previous one is restored when it goes away). Create and destroy captures on one
// thread; records may arrive from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  void clear();

  // Internal: called by Logger.
  struct Buffer {
    std::mutex mutex;
    std::vector<LogRecord> records;
  };

 private:
  std::shared_ptr<Buffer> buffer_;
  std::shared_ptr<Buffer> previous_;
};

}  // namespace oslog
