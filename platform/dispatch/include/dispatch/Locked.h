#pragma once

#include <mutex>
#include <utility>

namespace dispatch {

// A value behind its own lock (the platform's unfair lock holding a value): every access
// goes through withLock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) withLock(F&& body) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(value_);
  }
  template <class F>
  decltype(auto) withLock(F&& body) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(body)(value_);
  }
  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace dispatch
