#pragma once

#include <vector>

namespace drovan {

struct TdtHypothesis;

// One token as the transducer search found it, kept in this form from the decoder's
// hypothesis to the assembled result: its vocabulary id, its encoder frame counted from the
// first sample of the signal, its confidence and its duration in frames.
struct DecodedToken {
  int token = 0;
  int timestamp = 0;
  float confidence = 0;
  int duration = 0;
  bool operator==(const DecodedToken&) const = default;
};

// The tokens of one decode in decoding order; none when the hypothesis is empty or the
// encoder gave no frames. Fails with ASRError.processingFailed("Token, timestamp, and
// confidence arrays are misaligned") when those three lists differ in length; durations of
// another length become zeros.
std::vector<DecodedToken> decodedTokens(const TdtHypothesis& hypothesis, int encoderSequenceLength);

}  // namespace drovan
