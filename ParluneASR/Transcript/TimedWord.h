#pragma once

#include <cstdint>
#include <string>

namespace parlune {

struct TimedWord {
  std::string text;
  std::int64_t start = 0;  // milliseconds from the beginning of the file
  std::int64_t end = 0;
  bool space = false;  // a space separates this word from the previous one

  bool operator==(const TimedWord&) const = default;
};

}  // namespace parlune
