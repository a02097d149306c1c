#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ASR/CustomVocabulary/VocabularyRescorer.h"

namespace drovan {

// The records one rescoring call passes between its stations: a candidate pass proposes a
// `CTCMatchCandidate`, the CTC comparison judges it into a `CTCMatchResult`, accepted ones wait
// as `PendingReplacement`s for the selection, and the `EvidenceCollector` records what became
// of each when the caller asked for evidence. All live for one call.

struct CTCMatchCandidate {
  VocabularyRescorer::CandidateOrigin origin = VocabularyRescorer::CandidateOrigin::wordCentric;
  std::string originalPhrase;
  std::string vocabTerm;
  std::optional<std::string> matchedAlias;
  std::vector<int> vocabTokens;
  float similarity = 0.0f;
  std::int64_t spanLength = 0;
  std::vector<std::int64_t> spanIndices;  // ascending and consecutive
  std::optional<VocabularyRescorer::Range> tokenRange;
  double spanStartTime = 0.0;
  double spanEndTime = 0.0;

  bool operator==(const CTCMatchCandidate&) const = default;
};

struct CTCMatchResult {
  bool shouldReplace = false;
  bool comparisonWasPerformed = false;
  float originalScore = 0.0f;
  float boostedVocabScore = 0.0f;
  std::optional<float> rawVocabularyCTCScore;
  std::optional<float> rawOriginalCTCScore;
  std::optional<float> effectiveBoost;
  std::string replacement;
  std::string reason;
  std::optional<VocabularyRescorer::Range> acousticFrameRange;
  std::optional<VocabularyRescorer::Range> sourceFrameRange;

  bool operator==(const CTCMatchResult&) const = default;
};

struct PendingReplacement {
  std::optional<std::int64_t> candidateID;  // index in the evidence list, when collected
  CTCMatchCandidate candidate;
  CTCMatchResult result;
  float similarity = 0.0f;  // the candidate's own
};

// An absent `baseText` means evidence is not collected and nothing is recorded.
struct EvidenceCollector {
  std::optional<std::string> baseText;
  std::vector<std::string> baseWords;
  std::vector<std::optional<VocabularyRescorer::Range>> wordUTF8Ranges;
  std::vector<VocabularyRescorer::CandidateEvidence> candidates;

  bool isCollecting() const noexcept { return baseText.has_value(); }
};

// Lent to the candidate passes: absent for a full rescoring; present and false on entry for
// a probe, which stops at the first candidate that would be compared and sets it to true.
using ProbeFlag = std::optional<bool>;

}  // namespace drovan
