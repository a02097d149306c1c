#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Sortformer/SortformerConfig.h"

namespace drovan {

// The whole recording's log-mel frames (centre-padded, 128 bands, frame-major), handed out
// chunk by chunk: a core of chunkLen × subsamplingFactor mel frames with whatever left and
// right context exists around it. Contexts shrink only at the two ends of the recording.
class SortformerFeatureLoader {
 public:
  struct Chunk {
    std::vector<float> chunkFeatures;  // frame-major, melFeatures per frame
    std::int64_t chunkLength = 0;      // valid mel frames
    std::int64_t leftOffset = 0;       // left-context mel frames in chunkFeatures
    std::int64_t rightOffset = 0;      // right-context mel frames in chunkFeatures
  };

  // `audio` at the configuration's sample rate.
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  // The next chunk; none once the recording is exhausted.
  std::optional<Chunk> next();

  std::int64_t numChunks() const noexcept { return numChunks_; }
  std::int64_t lc() const noexcept { return lc_; }
  std::int64_t rc() const noexcept { return rc_; }
  std::int64_t chunkLen() const noexcept { return chunkLen_; }
  std::int64_t melFeatures() const noexcept { return melFeatures_; }
  const std::vector<float>& featSeq() const noexcept { return featSeq_; }
  std::int64_t featLength() const noexcept { return featLength_; }
  std::int64_t featSeqLength() const noexcept { return featSeqLength_; }
  std::int64_t startFeat = 0;
  std::int64_t endFeat = 0;

 private:
  std::int64_t numChunks_ = 0;
  std::int64_t lc_, rc_, chunkLen_, melFeatures_;
  std::vector<float> featSeq_;
  std::int64_t featLength_ = 0;
  std::int64_t featSeqLength_ = 0;
};

}  // namespace drovan
