#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace parlune {

// Prints "<label> = <p>%" whenever the whole percentage changes. Progress arrives from
// several threads, so ticks are serialised.
class Ticker {
 public:
  explicit Ticker(std::string label, std::FILE* out = stdout)
      : label_(std::move(label)), out_(out) {}
  void tick(double fraction);

 private:
  std::mutex mutex_;
  std::int64_t last_ = -1;
  const std::string label_;
  std::FILE* out_;
};

}  // namespace parlune
