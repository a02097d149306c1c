/*
 * Turns per-frame CTC log-probabilities into keyword detections with scores and times. Both public
 * entry points end in detect, which walks the vocabulary terms and aligns each term's token ids
 * against the whole matrix; they differ in whether the matrix is computed from audio or handed in
 * by the caller. An empty matrix gives an empty result with a frame duration of 0.
 */
#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"

#include <algorithm>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/CustomVocabulary/CtcDPAlgorithm.h"
#include "foundation/Unicode.h"

namespace drovan {

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : models_(std::move(models)), blankId_(blankId) {}

void CtcKeywordSpotter::debug(const std::string& message) const {
  if (debugMode_) logger_.debug(message);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (audioSamples.empty()) return {};
  // Exactly 240000 samples still go through a single window; one sample more and the audio is
  // split into overlapping windows.
  CtcLogProbResult computed = static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples
                                  ? computeChunkedLogProbs(audioSamples)
                                  : computeLogProbs(audioSamples);
  SpotKeywordsResult result;
  if (computed.logProbs.empty()) return result;
  // Detection must run before the matrix is moved out of computed; from then on the frame count is
  // read from result.
  result.detections = detect(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
  // The matrix the caller gets is the one computed: for an hour of audio a copy would double
  // the peak memory (about 185 MB each).
  result.logProbs = std::move(computed.logProbs);
  result.frameDuration = computed.frameDuration;
  result.totalFrames = static_cast<std::int64_t>(result.logProbs.size());
  return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const Matrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  SpotKeywordsResult result;
  if (logProbs.empty()) return result;
  result.detections = detect(logProbs, frameDuration, customVocabulary, minScore);
  result.logProbs = logProbs;
  result.frameDuration = frameDuration;
  result.totalFrames = static_cast<std::int64_t>(logProbs.size());
  return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::detect(
    const Matrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  std::vector<KeywordDetection> detections;
  const auto frameCount = static_cast<std::int64_t>(logProbs.size());
  for (const auto& term : customVocabulary.terms) {
    // Length is counted in graphemes rather than bytes, so an accented letter counts once.
    if (static_cast<std::int64_t>(foundation::graphemeCount(term.text)) <
        customVocabulary.minTermLength) {
      debug("Skipping short term: " + term.text);
      continue;
    }
    // An id list that is set but empty does not fall back to the other one: the term is skipped.
    const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!ids || ids->empty()) continue;
    float threshold = ContextBiasingConstants::defaultMinSpotterScore;
    // Only a score given by the caller is relaxed for long terms: two tokens above the baseline
    // lower it by twice thresholdRelaxationPerToken. The default threshold is used as it stands.
    if (minScore) {
      const auto extra =
          std::max<std::int64_t>(0, static_cast<std::int64_t>(ids->size()) -
                                        ContextBiasingConstants::baselineTokenCountForThreshold);
      threshold = *minScore -
                  static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
    }
    for (const auto& match :
         CtcDPAlgorithm::findMatches(logProbs, *ids, true, blankId_, threshold)) {
      // The end frame is exclusive, so at 0.08 s per frame a match over frames 10 to 15 runs from
      // 0.8 s to 1.2 s. Detections come out in vocabulary order, not in time order.
      detections.push_back({term, match.score, frameCount, match.startFrame, match.endFrame,
                            match.startFrame * frameDuration, match.endFrame * frameDuration});
    }
  }
  return detections;
}

}  // namespace drovan
