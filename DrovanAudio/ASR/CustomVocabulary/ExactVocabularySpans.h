#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ASR/CustomVocabulary/CTCMatchCandidate.h"
#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"

namespace drovan::rescoring {

// Where the transcript already spells a vocabulary term exactly (a trailing possessive
// allowed), so that no replacement cuts through or destroys it.
struct ExactVocabularySpans {
  std::vector<VocabularyRescorer::Range> spans;  // by start, then end
  std::map<std::string, std::vector<VocabularyRescorer::Range>> spansByForm;
};

ExactVocabularySpans exactVocabularySpans(const std::vector<VocabularyRescorer::WordTiming>& words,
                                          const std::vector<CustomVocabularyTerm>& terms);

// False when the candidate would cut through an exact span, or contain one that its own
// replacement does not spell at the same place.
bool respectsExactMatches(const CTCMatchCandidate& candidate,
                          const std::vector<VocabularyRescorer::Range>& spans,
                          const std::vector<VocabularyRescorer::WordTiming>& words);

// A short word much shorter than the term needs at least the short-word similarity.
float shortWordThreshold(std::string_view word, std::string_view termText, float threshold);

// Function words, lower case: harder to replace alone, and a reason for a higher threshold
// inside a longer span.
const std::unordered_set<std::string>& singleWordStopwords();
const std::unordered_set<std::string>& spanStopwords();

}  // namespace drovan::rescoring
