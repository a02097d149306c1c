#include "CustomVocabulary/CtcKeywordSpotter.h"

#include <algorithm>

#include "CustomVocabulary/ContextBiasingConstants.h"
#include "CustomVocabulary/CtcDPAlgorithm.h"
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
  CtcLogProbResult computed = static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples
                                  ? computeChunkedLogProbs(audioSamples)
                                  : computeLogProbs(audioSamples);
  return spotKeywordsFromLogProbs(computed.logProbs, computed.frameDuration, customVocabulary,
                                  minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const Matrix& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  SpotKeywordsResult result;
  if (logProbs.empty()) return result;
  const auto frameCount = static_cast<std::int64_t>(logProbs.size());
  for (const auto& term : customVocabulary.terms) {
    if (static_cast<std::int64_t>(foundation::graphemeCount(term.text)) <
        customVocabulary.minTermLength) {
      debug("Skipping short term: " + term.text);
      continue;
    }
    const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!ids || ids->empty()) continue;
    float threshold = ContextBiasingConstants::defaultMinSpotterScore;
    if (minScore) {
      const auto extra =
          std::max<std::int64_t>(0, static_cast<std::int64_t>(ids->size()) -
                                        ContextBiasingConstants::baselineTokenCountForThreshold);
      threshold = *minScore -
                  static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
    }
    for (const auto& match :
         CtcDPAlgorithm::findMatches(logProbs, *ids, true, blankId_, threshold)) {
      result.detections.push_back({term, match.score, frameCount, match.startFrame, match.endFrame,
                                   match.startFrame * frameDuration,
                                   match.endFrame * frameDuration});
    }
  }
  result.logProbs = logProbs;
  result.frameDuration = frameDuration;
  result.totalFrames = frameCount;
  return result;
}

}  // namespace drovan
