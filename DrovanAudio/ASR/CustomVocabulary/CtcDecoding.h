#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ASR/CustomVocabulary/CtcVocabulary.h"

namespace coreml {
class MLMultiArray;
}

namespace drovan {

class ARPALanguageModel;

// Greedy and prefix-beam CTC decoding of per-frame natural-log probabilities (frame t, token
// id v), with optional word scores from an ARPA model. Pure functions; they never fail.
//
// Frames shorter than the first one count as −∞ for the missing tokens; negative widths
// count as 0. The multi-array forms take a float32 or float16 array of rank 3 or more, shape
// [batch, T, V, ...], read through its strides at index 0 of every other axis (so only the
// first batch item counts); any other element type or rank gives the empty text.

// One hypothesis of the beam search.
struct CtcBeam {
  std::vector<int> prefix;
  float pBlank;
  float pNonBlank;
  float lmScore;
  std::vector<std::string> wordPieces;
  std::optional<std::string> prevWord;

  float totalAcoustic() const;
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<int> lastToken() const;
};

// ln(e^a + e^b) in single precision; −∞ is the neutral element.
float logAddExp(float a, float b);

// Pieces of the ids joined, "▁" as a space, spaces and tabs trimmed; unknown ids skipped.
std::string decodeCtcTokenIds(std::span<const int> ids, const CtcVocabulary& vocabulary);

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const CtcVocabulary& vocabulary, int blankId);
std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            int blankId);

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs,
                          const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                          float wordBonus, int blankId, int tokenCandidates);

// The hypotheses the beam search ends with (after the final word scoring), best first; the
// text of ctcBeamSearch is that of the first.
std::vector<CtcBeam> ctcBeamSearchHypotheses(const std::vector<std::vector<float>>& logProbs,
                                             const CtcVocabulary& vocabulary,
                                             const ARPALanguageModel* lm, int beamWidth,
                                             float lmWeight, float wordBonus, int blankId,
                                             int tokenCandidates);

// The T × V matrix of a multi-array as frames; nothing for an unsupported type or rank.
std::optional<std::vector<std::vector<float>>> ctcFrames(const coreml::MLMultiArray& logProbs);

}  // namespace drovan
