#pragma once

#include "vision/CGImage.h"
#include "vision/RecognizeTextRequest.h"

namespace vision {

// Performs text-recognition requests on images (the image request handler).
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Fills request.results; throws VisionError on failure.
  virtual void perform(RecognizeTextRequest& request, const CGImage& image) = 0;
};

}  // namespace vision
