#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/CTCMatchCandidate.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"

namespace drovan {

class CtcTokenizer;

// The acoustic verdict on one candidate replacement: the term's CTC tokens are scored over
// the span's frames (with a margin, clipped at neighbouring exact spellings), boosted by the
// adaptive context-biasing weight, and must beat the original words' tokens scored over the
// span's own frames. Never throws. Frame numbers come from seconds / `frameDuration`; the
// rescoring entry points make sure the duration is positive and finite and the times finite
// and within the 64-bit frame range before anything gets here.
class CtcComparison {
 public:
  using Matrix = std::vector<std::vector<float>>;
  using SpansByForm = std::map<std::string, std::vector<VocabularyRescorer::Range>>;

  struct FrameWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool touchesAdjacentMatch = false;
    bool operator==(const FrameWindow&) const = default;
  };

  // `tokenizer` may be null (then nothing is compared); it must outlive the comparison.
  CtcComparison(const CtcTokenizer* tokenizer, int blankId, VocabularyRescorer::Config config);

  CTCMatchResult compareWithCTC(const CTCMatchCandidate& candidate,
                                const std::vector<VocabularyRescorer::WordTiming>& words,
                                const SpansByForm& spansByForm, const Matrix& logProbs,
                                double frameDuration, float cbw, double marginSeconds) const;

  static FrameWindow acousticFrameWindow(const CTCMatchCandidate& candidate,
                                         const std::vector<VocabularyRescorer::WordTiming>& words,
                                         const SpansByForm& spansByForm, std::int64_t frameCount,
                                         double frameDuration, double marginSeconds);

  static bool isNearExactVariant(const CTCMatchCandidate& candidate);
  static bool isCloseSpelling(const CTCMatchCandidate& candidate);
  static bool allWordsConfident(const CTCMatchCandidate& candidate,
                                const std::vector<VocabularyRescorer::WordTiming>& words);

  // The reason an evidence record shows: comparison texts whose scores were not all finite
  // are replaced by a plain statement.
  static std::string evidenceReason(std::string_view reason, bool comparisonPerformed, bool passed);

  // Whole frames in `seconds`, truncated toward zero (saturating outside the 64-bit range).
  static std::int64_t frameOf(double seconds, double frameDuration);

 private:
  struct WindowScore {
    float score;
    std::optional<VocabularyRescorer::Range> frames;
  };
  WindowScore windowScore(const std::vector<int>& tokens, const Matrix& logProbs, std::int64_t low,
                          std::int64_t high) const;

  const CtcTokenizer* tokenizer_;
  int blankId_;
  VocabularyRescorer::Config config_;
};

}  // namespace drovan
