#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Types/TokenTiming.h"

namespace drovan {

// One decoded window as the transcription stream shows it: the window's text and whether it
// was confirmed, with the recognizer's running transcripts after it.
struct SlidingWindowTranscriptionUpdate {
  // The window's text, after vocabulary boosting when boosting is configured.
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  std::vector<int> tokenIds;
  std::vector<TokenTiming> tokenTimings;
  // Absent without boosting; detected terms is an empty list when boosting found nothing, the
  // other two are absent when nothing was replaced.
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;
  std::optional<std::vector<VocabularyRescorer::RescoringResult>> ctcReplacements;
  std::string confirmedTranscript;
  std::string volatileTranscript;

  // The text of each token timing, in order.
  std::vector<std::string> tokens() const;
};

}  // namespace drovan
