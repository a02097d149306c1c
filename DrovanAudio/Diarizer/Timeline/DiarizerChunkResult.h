#pragma once

#include <cstdint>
#include <vector>

namespace drovan {

// One block of frame-wise speaker probabilities handed to a timeline: frames the model will
// not revise (finalized) followed directly by its current guess for the newest frames
// (tentative). Both arrays are frame-major, numSpeakers values per frame.
struct DiarizerChunkResult {
  std::vector<float> finalizedPredictions;
  std::int64_t finalizedFrameCount = 0;
  // Absolute index of the first finalized frame.
  std::int64_t startFrame = 0;
  std::vector<float> tentativePredictions;
  std::int64_t tentativeFrameCount = 0;

  DiarizerChunkResult() = default;
  DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                      std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                      std::int64_t tentativeFrameCount)
      : finalizedPredictions(std::move(finalizedPredictions)),
        finalizedFrameCount(finalizedFrameCount),
        startFrame(startFrame),
        tentativePredictions(std::move(tentativePredictions)),
        tentativeFrameCount(tentativeFrameCount) {}

  std::int64_t tentativeStartFrame() const noexcept { return startFrame + finalizedFrameCount; }

  // The finalized value of `speaker` in the block's frame `frame`; 0 outside the block.
  float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
  }
  // The same over the tentative frames (frame 0 = tentativeStartFrame()).
  float tentativeProbability(std::int64_t speaker, std::int64_t frame,
                             std::int64_t numSpeakers) const {
    return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
  }

 private:
  static float lookup(const std::vector<float>& values, std::int64_t frames, std::int64_t speaker,
                      std::int64_t frame, std::int64_t numSpeakers) {
    if (frame < 0 || speaker < 0 || frame >= frames || speaker >= numSpeakers) return 0;
    const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
    return index < values.size() ? values[index] : 0.0f;
  }
};

}  // namespace drovan
