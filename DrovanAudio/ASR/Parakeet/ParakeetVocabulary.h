#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/DecodedToken.h"
#include "ASR/Types/ASRResult.h"
#include "ASR/Types/TokenTiming.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// The four parallel lists of a decode.
struct TokenLists {
  std::vector<int> tokenIds;
  std::vector<int> timestamps;
  std::vector<float> confidences;
  std::vector<int> durations;
  bool operator==(const TokenLists&) const = default;
};

// The vocabulary of a loaded Parakeet bundle and what it makes of decoded tokens: pieces,
// text, timings and confidence. Immutable after construction, so one value is shared by the
// manager, the runner and every worker thread.
class ParakeetVocabulary {
 public:
  using Map = std::unordered_map<int, std::string>;

  // An empty vocabulary with the default punctuation ids (no bundle loaded).
  ParakeetVocabulary();
  explicit ParakeetVocabulary(Map vocabulary);

  const Map& map() const { return vocabulary_; }
  const std::set<int>& punctuationTokenIds() const { return punctuationTokenIds_; }

  // The piece of each id; an empty piece for an id outside the vocabulary.
  std::vector<std::string> piecesOf(const std::vector<int>& tokenIds) const;
  // The pieces joined with word marks as spaces, unknown and empty pieces skipped, spaces
  // and tabs trimmed.
  std::string convertTokensToText(const std::vector<int>& tokenIds) const;
  // Timings sorted by frame; empty when the three main lists differ in length.
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                              const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const;
  // The lists without the tokens of the "<unk>" piece (a list of another length is kept).
  TokenLists removeUnknownTokens(const std::vector<int>& tokenIds,
                                 const std::vector<int>& timestamps,
                                 const std::vector<float>& confidences,
                                 const std::vector<int>& durations) const;
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const;

  // The result of a transcription's tokens: unknown tokens removed, then text, timings and
  // confidence. `duration` and `processingTime` are in seconds.
  ASRResult assembleResult(const std::vector<DecodedToken>& tokens, double duration,
                           double processingTime) const;

  // The frames subtracted from token timestamps before they become start times:
  // TDT_EMISSION_DELAY_FRAMES, 1 when unset or not a whole number.
  static int emissionDelayFrames();

 private:
  Map vocabulary_;
  std::set<int> punctuationTokenIds_;
  std::set<int> unknownTokenIds_;
  AppLogger logger_;
};

}  // namespace drovan
