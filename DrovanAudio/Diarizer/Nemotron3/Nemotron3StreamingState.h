#pragma once

#include <cstdint>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"

namespace drovan {

// The two memories the model sees besides the current chunk, at fixed capacity: a FIFO of
// the newest embedding frames and a speaker cache of older frames chosen per speaker. All
// arrays are frame-major and always hold their full capacity; the first `…Length` frames
// are valid and the rest are zeros, so the model's fixed-shape inputs fill by one copy.
struct Nemotron3StreamingState {
  std::vector<float> spkcache;  // spkcacheLen × preEncoderDims
  std::int64_t spkcacheLength = 0;
  std::vector<float> spkcachePreds;  // spkcacheLen × numSpeakers
  // Once compressed, spkcachePreds is the authority for the cache's probabilities.
  bool spkcacheCompressed = false;
  std::vector<float> fifo;  // fifoLen × preEncoderDims
  std::int64_t fifoLength = 0;
  std::vector<float> fifoPreds;  // fifoLen × numSpeakers

  Nemotron3StreamingState() = default;
  explicit Nemotron3StreamingState(const Nemotron3Config& config);
};

}  // namespace drovan
