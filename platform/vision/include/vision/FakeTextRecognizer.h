#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vision/ImageLoader.h"
#include "vision/TextRecognizer.h"

namespace vision {

// Answers every request with scripted observations, or fails with a scripted message.
class FakeTextRecognizer : public TextRecognizer {
 public:
  void perform(RecognizeTextRequest& request, const CGImage& image) override;

  std::vector<RecognizedTextObservation> observations;
  std::optional<std::string> failure;
  std::optional<RecognizeTextRequest> lastRequest;
};

// Loads only the paths it was given.
class FakeImageLoader : public ImageLoader {
 public:
  std::optional<CGImage> load(const std::string& path) override;
  std::vector<std::string> loadable;
};

}  // namespace vision
