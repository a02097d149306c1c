#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ASR/CustomVocabulary/CTCMatchCandidate.h"
#include "ASR/CustomVocabulary/CtcComparison.h"
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/CustomVocabulary/NormalizedForm.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"

namespace drovan::rescoring {

// What the term-centric pass reads: the rescorer's vocabulary, term forms and comparison, and
// the call's words, log-probabilities and thresholds. All references outlive the pass.
struct TermCentricInputs {
  const std::vector<VocabularyRescorer::WordTiming>& words;
  const CustomVocabularyContext& vocabulary;
  const TermFormTable& termForms;
  const std::unordered_set<std::string>& vocabularyNormalizedSet;
  const CtcComparison& comparison;
  const CtcComparison::Matrix& logProbs;
  double frameDuration;
  float cbw;
  double marginSeconds;
  float minSimilarity;
};

// For every term, the spans of one to four words that read like it (a multi-word form, a
// one-word form, or a one-word form split over two or three words) go through the exact-match
// gate and the CTC comparison; accepted ones join `pending`. In probe mode the first candidate
// past the gate sets `probe` and ends the pass before any comparison; returns whether it did.
bool runTermCentricPass(const TermCentricInputs& inputs, std::vector<PendingReplacement>& pending,
                        EvidenceCollector& evidence, ProbeFlag& probe);

// The contiguous token range of consecutive words that all carry adjoining token ranges.
std::optional<VocabularyRescorer::Range> tokenRange(
    const std::vector<std::int64_t>& span,
    const std::vector<VocabularyRescorer::WordTiming>& words);

}  // namespace drovan::rescoring
