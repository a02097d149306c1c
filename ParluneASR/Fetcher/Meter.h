#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace parlune {

// Bytes of one fetch that are on disk, for progress: whole files and verified parts in
// `finished`, the partial file of every running transfer in `active`. Shared by the fetching
// thread, the part tasks, the transfers' delegate callbacks and the reporter.
class Meter {
 public:
  explicit Meter(std::int64_t total) : total_(std::max<std::int64_t>(total, 1)) {}

  void addFinished(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    finished_ += bytes;
  }
  void setActive(const std::string& key, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    active_[key] = bytes;
  }
  // A part that became verified: its bytes move from `active` to `finished`.
  void promote(const std::string& key, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    active_.erase(key);
    finished_ += bytes;
  }
  // min(1, (finished + all active) / total).
  double fraction() const {
    std::lock_guard lock(mutex_);
    std::int64_t sum = finished_;
    for (const auto& [key, bytes] : active_) sum += bytes;
    return std::min(1.0, static_cast<double>(sum) / static_cast<double>(total_));
  }

 private:
  mutable std::mutex mutex_;
  const std::int64_t total_;
  std::int64_t finished_ = 0;
  std::map<std::string, std::int64_t> active_;
};

}  // namespace parlune
