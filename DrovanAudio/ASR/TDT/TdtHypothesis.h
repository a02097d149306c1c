/*
 * A plain record of what decoding produced; its optional members start empty and its score at
 * zero, so a reader tests the optionals before use.
 */
#pragma once

#include <optional>
#include <vector>

#include "ASR/TDT/TdtDecoderState.h"

namespace drovan {

// The outcome of one decoder call.
struct TdtHypothesis {
  float score = 0;
  std::vector<int> ySequence;
  std::optional<TdtDecoderState> decState;
  std::vector<int> timestamps;
  std::vector<int> tokenDurations;
  std::vector<float> tokenConfidences;
  std::vector<int> suppressedTokens;
  std::vector<int> suppressedTimestamps;
  std::optional<int> lastToken;
};

}  // namespace drovan
