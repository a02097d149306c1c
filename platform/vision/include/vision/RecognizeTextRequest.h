#pragma once

#include <string>
#include <vector>

#include "vision/RecognizedTextObservation.h"

namespace vision {

enum class RequestTextRecognitionLevel { accurate, fast };

// A text-recognition request; performing it fills `results`.
struct RecognizeTextRequest {
  RequestTextRecognitionLevel recognitionLevel = RequestTextRecognitionLevel::accurate;
  bool usesLanguageCorrection = true;
  std::vector<std::string> recognitionLanguages{"en-US"};  // BCP 47 tags, in priority order
  std::vector<RecognizedTextObservation> results;
};

}  // namespace vision
