#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"

namespace drovan {

// One chunk of mel features as the model takes it: the window's frames (left context, core,
// right context) followed by zero frames up to subsamplingFactor × chunkEncFrames frames of
// melFeatures values each. Counts are mel frames: `length` valid frames from the window
// start, `leftOffset` and `rightOffset` the context frames actually present.
struct Nemotron3Chunk {
  std::vector<float> features;
  std::int64_t length = 0;
  std::int64_t leftOffset = 0;
  std::int64_t rightOffset = 0;
};

// Walks over the mel spectrogram of a whole recording (frame-major, melFeatures per frame)
// and cuts it into chunks. The spectrogram is viewed, not copied: it must outlive the loader.
class Nemotron3FeatureLoader {
 public:
  // `featLength` frames are walked over, `featSeqLength` of them count as valid; frames
  // beyond what `featSeq` holds read as zeros.
  Nemotron3FeatureLoader(const Nemotron3Config& config, std::span<const float> featSeq,
                         std::int64_t featLength, std::int64_t featSeqLength);

  // The next chunk, or nothing once the recording is exhausted.
  std::optional<Nemotron3Chunk> next();

  std::int64_t startFeat() const noexcept { return startFeat_; }

 private:
  std::int64_t lcMel_, rcMel_, coreMel_, melFeatures_, capacityMel_;
  std::span<const float> featSeq_;
  std::int64_t featLength_, featSeqLength_;
  std::int64_t startFeat_ = 0;
};

}  // namespace drovan
