#pragma once

#include <string>

namespace parlune::lens {

// One recognized line; the box is in fractions of the image, y measured from the top.
struct OcrLine {
  std::string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double confidence = 0;
};

}  // namespace parlune::lens
