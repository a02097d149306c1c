#pragma once

#include <string>
#include <vector>

namespace drovan {

struct AudioValidationResult {
  bool isValid = false;
  // The length at 16 000 samples per second.
  float durationSeconds = 0;
  std::vector<std::string> issues;
};

}  // namespace drovan
