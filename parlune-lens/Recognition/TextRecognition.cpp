/*
 * Loads an image, runs accurate recognition for Japanese and English on it and converts the
 * observations to result lines. `ok` is set only at the end, so both early returns report failure
 * with a message.
 */
#include "Recognition/TextRecognition.h"

#include "vision/VisionError.h"

namespace parlune::lens {

OcrResult recognizeText(const std::string& imagePath, vision::ImageLoader& loader,
                        vision::TextRecognizer& recognizer) {
  OcrResult result;
  auto image = loader.load(imagePath);
  if (!image) {
    result.error = "图片读不出来";
    return result;
  }
  vision::RecognizeTextRequest request;
  request.recognitionLevel = vision::RequestTextRecognitionLevel::accurate;
  request.usesLanguageCorrection = true;
  request.recognitionLanguages = {"ja-JP", "en-US"};
  try {
    recognizer.perform(request, *image);
  } catch (const platform::Error& error) {
    result.error = error.description();
    return result;
  }
  for (const auto& observation : request.results) {
    auto candidates = observation.topCandidates(1);
    // An observation without a candidate has no text to report and is skipped.
    if (candidates.empty()) continue;
    const auto& box = observation.boundingBox;
    // Flips y from a bottom to a top origin: a box with maxY 0.9 gets y 0.1.
    result.lines.push_back({candidates.front().string, box.minX(), 1.0 - box.maxY(), box.width,
                            box.height, static_cast<double>(candidates.front().confidence)});
  }
  result.ok = true;
  return result;
}

}  // namespace parlune::lens
