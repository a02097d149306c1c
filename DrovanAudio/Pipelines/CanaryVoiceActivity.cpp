/*
 * Joins speech detection to Canary recognition: the file overload converts the recording to
 * samples and hands them to the sample overload, which detects the speech segments and then
 * recognizes them.
 */
#include "Pipelines/CanaryVoiceActivity.h"

#include <vector>

#include "Shared/Audio/AudioConverter.h"

namespace drovan {

std::string transcribe(CanaryManager& canary, std::span<const float> audio, VadManager& vad,
                       const VadSegmentationConfig& segmentation) {
  // Detector and recognizer get the same `audio`, so the segments refer to the very samples being
  // recognized.
  const std::vector<VadSegment> segments = vad.segmentSpeech(audio, segmentation);
  return canary.transcribe(audio, std::span<const VadSegment>(segments));
}

std::string transcribe(CanaryManager& canary, const std::filesystem::path& audioURL,
                       VadManager& vad, const VadSegmentationConfig& segmentation) {
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  return transcribe(canary, std::span<const float>(samples), vad, segmentation);
}

}  // namespace drovan
