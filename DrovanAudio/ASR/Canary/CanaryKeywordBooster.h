#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"
#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"

namespace drovan {

// Corrects custom-vocabulary terms in a finished transcript (typically Canary's, which has no
// biasing of its own). A CTC keyword spotter listens to the same audio; every term it finds
// with enough confidence that the transcript does not already contain either replaces the
// transcript's most similar run of words or, with `insertOnMiss`, is inserted where its time
// in the audio suggests.
//
//   auto booster = CanaryKeywordBooster::load(-8.0f, 0.6f, false, -5.0f);
//   auto result = booster.boost(text, samples, vocabulary);
//
// A plain value with no state between calls; boost() may run from several threads only when
// the spotter allows it (the CTC spotter wants its calls serialized). Errors of the spotter
// and of loading reach the caller unchanged.
class CanaryKeywordBooster {
 public:
  struct Result {
    std::string text;
    // Every term detected at or above minScore, once each, sorted.
    std::vector<std::string> detected;
    // Every term that replaced words or was inserted, in the order applied.
    std::vector<std::string> applied;
  };

  // The seam around the spotter: detections of the vocabulary's terms in 16 kHz audio.
  using Spotter = std::function<std::vector<CtcKeywordSpotter::KeywordDetection>(
      std::span<const float> audioSamples, const CustomVocabularyContext& vocabulary,
      float minScore)>;
  // The CTC token ids of a term's text.
  using TermEncoder = std::function<std::vector<int>(std::string_view text)>;

  CanaryKeywordBooster(CtcKeywordSpotter spotter, CtcTokenizer tokenizer, float minScore,
                       float minSimilarity, float maxSimilarity, bool insertOnMiss,
                       float insertScoreFloor);
  CanaryKeywordBooster(Spotter spotter, TermEncoder encoder, float minScore, float minSimilarity,
                       float maxSimilarity, bool insertOnMiss, float insertScoreFloor);

  // A booster on the Parakeet CTC 110M models and tokenizer of their default folders (blank id
  // 1024), with maxSimilarity 0.97.
  static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss,
                                   float insertScoreFloor);

  Result boost(const std::string& transcript, std::span<const float> audioSamples,
               const CustomVocabularyContext& vocabulary) const;

  // The vocabulary with CTC ids given to every term that has none (or an empty list).
  CustomVocabularyContext prepareVocabulary(const CustomVocabularyContext& vocabulary) const;
  // Lower-cased, without any Unicode punctuation; spaces stay.
  static std::string normalizeWord(std::string_view word);

  float minScore() const noexcept { return minScore_; }
  float minSimilarity() const noexcept { return minSimilarity_; }
  float maxSimilarity() const noexcept { return maxSimilarity_; }
  bool insertOnMiss() const noexcept { return insertOnMiss_; }
  float insertScoreFloor() const noexcept { return insertScoreFloor_; }

 private:
  Spotter spotter_;
  TermEncoder encoder_;
  float minScore_;
  float minSimilarity_;
  float maxSimilarity_;
  bool insertOnMiss_;
  float insertScoreFloor_;
};

}  // namespace drovan
