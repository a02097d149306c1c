#pragma once

#include <string>

namespace parlune {

// A recogniser's output unit: text (possibly starting with the word marker) and its times in
// seconds from the beginning of the file.
struct TextToken {
  std::string text;
  double start = 0;
  double end = 0;
};

}  // namespace parlune
