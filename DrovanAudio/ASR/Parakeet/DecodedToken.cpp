/*
 * Turns the parallel lists of a decoder hypothesis into one record per token. The check for an
 * empty decode comes before the length check, so an encoder frame count of zero gives no tokens
 * even when the lists disagree.
 */
#include "ASR/Parakeet/DecodedToken.h"

#include "ASR/TDT/TdtHypothesis.h"
#include "ASR/Types/ASRError.h"

namespace drovan {

std::vector<DecodedToken> decodedTokens(const TdtHypothesis& h, int encoderSequenceLength) {
  if (h.ySequence.empty() || encoderSequenceLength == 0) return {};
  if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size())
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  const bool hasDurations = h.tokenDurations.size() == h.ySequence.size();
  std::vector<DecodedToken> tokens;
  tokens.reserve(h.ySequence.size());
  for (std::size_t i = 0; i < h.ySequence.size(); ++i)
    tokens.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i],
                      hasDurations ? h.tokenDurations[i] : 0});
  return tokens;
}

}  // namespace drovan
