#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vision {

// A rectangle in normalized image coordinates: 0 to 1 on both axes, origin at the lower
// left corner of the image.
struct NormalizedRect {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double maxY() const { return y + height; }
};

struct RecognizedText {
  std::string string;
  float confidence = 0;  // 0 to 1
};

// One recognized line with its candidate readings, best first.
struct RecognizedTextObservation {
  NormalizedRect boundingBox;
  std::vector<RecognizedText> candidates;
  std::vector<RecognizedText> topCandidates(std::size_t maxCount) const;
};

}  // namespace vision
