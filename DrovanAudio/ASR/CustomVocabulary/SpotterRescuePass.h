#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ASR/CustomVocabulary/CTCMatchCandidate.h"
#include "ASR/CustomVocabulary/CtcComparison.h"
#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/CustomVocabulary/ExactVocabularySpans.h"
#include "ASR/CustomVocabulary/NormalizedForm.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"

namespace drovan::rescoring {

struct SpotterRescueInputs {
  const std::vector<VocabularyRescorer::WordTiming>& words;
  const CustomVocabularyContext& vocabulary;
  const TermFormTable& termForms;
  const std::unordered_set<std::string>& vocabularyNormalizedSet;
  const CtcComparison& comparison;
  const CtcKeywordSpotter& spotter;
  const VocabularyRescorer::Config& config;
  const CtcComparison::Matrix& logProbs;
  double frameDuration;
  float cbw;
  double marginSeconds;
  const ExactVocabularySpans& exact;
};

// Terms the spotter hears in the log-probabilities are mapped by time onto the transcript
// words; words that resemble the term without spelling it become candidates for the gate and
// the CTC comparison. Accepted ones join `pending`.
void applySpotterRescue(const SpotterRescueInputs& inputs, std::vector<PendingReplacement>& pending,
                        EvidenceCollector& evidence);

// The first run of consecutive words touching [start, end]; failing that, the word whose
// midpoint is nearest the range's, when within `nearestTolerance` seconds.
std::vector<std::int64_t> wordIndicesOverlapping(
    const std::vector<VocabularyRescorer::WordTiming>& words, double start, double end,
    double nearestTolerance);
std::optional<std::pair<std::int64_t, double>> nearestWordIndex(
    const std::vector<VocabularyRescorer::WordTiming>& words, double time);

}  // namespace drovan::rescoring
