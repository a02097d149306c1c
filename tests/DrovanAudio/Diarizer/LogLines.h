/*
 * Lets a test query captured log records by category. Each query walks the records anew and
 * returns copies, so a list already taken is not changed by later logging or by clearing.
 */
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "oslog/LogCapture.h"

namespace diarizertest {

// The messages of one category captured while the object lives.
class LogLines {
 public:
  std::vector<std::string> of(const std::string& category) const {
    std::vector<std::string> lines;
    for (const auto& r : capture_.records()) {
      if (r.category == category) lines.push_back(r.message);
    }
    return lines;
  }
  // Compares whole messages; a matching part is not enough.
  bool contains(const std::string& category, const std::string& message) const {
    const auto lines = of(category);
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }
  void clear() { capture_.clear(); }

 private:
  oslog::LogCapture capture_;
};

}  // namespace diarizertest
