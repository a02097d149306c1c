/*
 * Plays back scripted recognition results and image loads, without an engine or image files.
 */
#include "vision/FakeTextRecognizer.h"

#include <algorithm>

#include "vision/VisionError.h"

namespace vision {

void FakeTextRecognizer::perform(RecognizeTextRequest& request, const CGImage&) {
  // Recorded before the failure check, so failed requests are kept too.
  lastRequest = request;
  if (failure) throw VisionError(VisionError::Code::internalError, *failure);
  request.results = observations;
}

std::optional<CGImage> FakeImageLoader::load(const std::string& path) {
  if (std::find(loadable.begin(), loadable.end(), path) == loadable.end()) return std::nullopt;
  return CGImage{640, 480, nullptr};
}

}  // namespace vision
