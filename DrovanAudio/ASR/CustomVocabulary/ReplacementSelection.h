#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/CTCMatchCandidate.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"

namespace drovan::rescoring {

// The accepted replacements, in acceptance order: by similarity in buckets of 0.05, shorter
// spans first, never two sharing a word. A replacement whose term was heard inside its own
// words displaces earlier ones that claimed the same audio for the same term from elsewhere.
// `consumed` gains the accepted words.
std::vector<PendingReplacement> selectReplacements(std::vector<PendingReplacement> pending,
                                                   std::set<std::int64_t>& consumed);

// Appends the candidate's evidence record when the collector collects; its id, or nothing.
std::optional<std::int64_t> recordEvidence(const CTCMatchCandidate& candidate,
                                           const CTCMatchResult& result,
                                           EvidenceCollector& collector);

// Passed comparisons become applied or superseded by the selection.
void finalizeEvidenceOutcomes(std::vector<VocabularyRescorer::CandidateEvidence>& candidates,
                              const std::set<std::int64_t>& appliedIDs);

// The UTF-8 byte range of each base word in `text`, trimmed of quotation marks and trailing
// punctuation; all absent unless the words can be placed in exactly one way.
std::vector<std::optional<VocabularyRescorer::Range>> locateWordUTF8Ranges(
    std::string_view text, const std::vector<std::string>& words);

// Letters, numbers, a few symbols that belong to words, and math or currency symbols.
bool isContentCharacter(std::string_view character);

// The bytes [from, to) of `text` when both fall on character boundaries.
std::optional<std::string> substring(std::string_view text, std::int64_t from, std::int64_t to);

}  // namespace drovan::rescoring
