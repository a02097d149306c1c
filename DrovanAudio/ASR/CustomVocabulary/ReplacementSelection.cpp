/*
 * Decides which proposed vocabulary replacements survive when several compete for the same words
 * or the same stretch of audio, and keeps a record of how each candidate fared. selectReplacements
 * accepts greedily, best first, and marks the words taken in the caller's `consumed` set.
 * recordEvidence appends a record with a provisional outcome, which finalizeEvidenceOutcomes
 * settles once the applied ids are known, so it has to run last. locateWordUTF8Ranges finds the
 * bytes each word occupies in a text, in the form recordEvidence reads from its collector. Ranges
 * are half-open, and text ranges count bytes.
 */
#include "ASR/CustomVocabulary/ReplacementSelection.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "ASR/CustomVocabulary/CtcComparison.h"
#include "ASR/CustomVocabulary/NormalizedForm.h"
#include "ASR/CustomVocabulary/RescoringTextOperations.h"
#include "foundation/Unicode.h"

namespace drovan::rescoring {
namespace {

using Range = VocabularyRescorer::Range;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

long bucket(float similarity) {
  const float scaled = similarity / 0.05f;
  return std::lround(scaled);
}

std::string termKey(const PendingReplacement& pending) {
  return normalizedForMatching(apostropheFolded(pending.candidate.vocabTerm));
}

// The acoustic match lies wholly inside the frames of the words it would replace. A missing range
// counts as not anchored.
bool isAnchored(const PendingReplacement& pending) {
  const auto& acoustic = pending.result.acousticFrameRange;
  const auto& source = pending.result.sourceFrameRange;
  return acoustic && source && acoustic->lowerBound >= source->lowerBound &&
         acoustic->upperBound <= source->upperBound;
}

// Ranges that only touch, such as 10 to 20 and 20 to 30, do not overlap, and neither does a
// missing or empty one.
bool acousticOverlap(const PendingReplacement& a, const PendingReplacement& b) {
  const auto& x = a.result.acousticFrameRange;
  const auto& y = b.result.acousticFrameRange;
  return x && y && !x->isEmpty() && !y->isEmpty() && x->lowerBound < y->upperBound &&
         y->lowerBound < x->upperBound;
}

bool shareWords(const PendingReplacement& a, const PendingReplacement& b) {
  for (std::int64_t index : a.candidate.spanIndices) {
    const auto& other = b.candidate.spanIndices;
    if (std::find(other.begin(), other.end(), index) != other.end()) return true;
  }
  return false;
}

// NaN and infinities become absent, so evidence records hold only finite numbers or none.
std::optional<float> finite(std::optional<float> value) {
  return value && std::isfinite(*value) ? value : std::nullopt;
}

std::optional<double> finite(double value) {
  return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

char32_t firstScalar(std::string_view character) {
  const std::u32string scalars = foundation::unicodeScalars(character);
  return scalars.empty() ? U'\0' : scalars.front();
}

// The straight quote is in this set and in the closing one, because the character does not show
// which side it is on. The views point at string literals, so they stay valid as long as the set.
bool isOpeningMark(std::string_view c) {
  static const std::unordered_set<std::string_view> set = {"\"",     "\u201C", "\u00AB",
                                                           "\u2039", "\u300C", "\u300E"};
  return set.contains(c);
}

bool isClosingMarkOrTrailing(std::string_view c) {
  static const std::unordered_set<std::string_view> set = {
      "\"", "\u201D", "\u00BB", "\u203A", "\u300D", "\u300F",             // closing
      ".",  ",",      ";",      "\u2026", "\u3002", "\u3001", "\uFF1B"};  // trailing
  return set.contains(c);
}

// Only the first scalar decides, so a letter followed by combining marks still counts as a letter.
bool isLetterOrNumber(std::string_view character) {
  const char32_t scalar = firstScalar(character);
  return foundation::isLetter(scalar) || foundation::isNumber(scalar);
}

// The text as characters with their byte offsets (one more offset for the end).
struct CharacterIndex {
  std::vector<std::string> characters;
  // Ascending, with one entry more than `characters`: a one-byte letter followed by a two-byte one
  // gives 0, 1, 3. substring relies on the order for its binary search.
  std::vector<std::int64_t> offsets;

  explicit CharacterIndex(std::string_view text) : characters(foundation::graphemeClusters(text)) {
    std::int64_t offset = 0;
    for (const auto& c : characters) {
      offsets.push_back(offset);
      offset += static_cast<std::int64_t>(c.size());
    }
    offsets.push_back(offset);
  }
  std::size_t size() const { return characters.size(); }
};

std::optional<Range> trimmedUTF8Range(std::size_t start, std::size_t end,
                                      const CharacterIndex& text) {
  while (start < end && isOpeningMark(text.characters[start])) ++start;
  // The word was nothing but opening marks.
  if (start >= end) return std::nullopt;
  while (end > start && isClosingMarkOrTrailing(text.characters[end - 1])) --end;
  if (end <= start) return std::nullopt;
  // What remains must begin and end with content. A full stop is trimmed only at the end, so
  // ".net," keeps its leading dot, while "(tail)" gets no range because parentheses are neither
  // trimmed nor content.
  if (!isContentCharacter(text.characters[start]) ||
      !isContentCharacter(text.characters[end - 1])) {
    return std::nullopt;
  }
  return Range{text.offsets[start], text.offsets[end]};
}

// Depth-first placement of the words. Each (word, cursor) state is explored once and its
// number of complete placements (counted up to two) remembered, so that two ways into the
// same state still count as two placements: a word that fits two dashes before a shared
// continuation is ambiguous. The search ends at the second complete placement.
class PlacementSearch {
 public:
  // Keeps references to the index and words and a view of the bytes, so all three must outlive the
  // search, and `bytes` must be the text the index was built from.
  PlacementSearch(const CharacterIndex& text, std::string_view bytes,
                  const std::vector<std::string>& words)
      : text_(text), bytes_(bytes), words_(words) {
    // For each position, the next letter or number at or after it, or the text size when there is
    // none. Filled from the back, "a - b" gives 0, 4, 4, 4, 4, 5; the extra last entry serves a
    // cursor at the end.
    nextContent_.assign(text.size() + 1, text.size());
    for (std::size_t i = text.size(); i-- > 0;) {
      nextContent_[i] = isLetterOrNumber(text.characters[i]) ? i : nextContent_[i + 1];
    }
    // Maps a byte offset back to its character index; -1 marks offsets inside a character.
    boundaryAt_.assign(static_cast<std::size_t>(text.offsets.back()) + 1, -1);
    for (std::size_t i = 0; i < text.offsets.size(); ++i) {
      boundaryAt_[static_cast<std::size_t>(text.offsets[i])] = static_cast<std::int64_t>(i);
    }
  }

  // The character ranges of the words when they can be placed in exactly one way.
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> uniquePlacement() {
    // This call also fills `explored_`, so the walk below mostly reads remembered counts.
    if (completions(0, 0) != 1) return std::nullopt;
    std::vector<std::pair<std::size_t, std::size_t>> placement;
    std::size_t cursor = 0;
    for (std::size_t wordIndex = 0; wordIndex < words_.size(); ++wordIndex) {
      for (const auto& [anchor, end] : placementsOf(wordIndex, cursor)) {
        // With a total of exactly one, a single placement at each step leads to a complete result,
        // so the first one that does is the right one.
        if (completions(wordIndex + 1, end) == 1) {
          placement.emplace_back(anchor, end);
          cursor = end;
          break;
        }
      }
    }
    return placement;
  }

 private:
  // Where the word can start at or after `cursor` (up to the next letter or number), with
  // the character index where it ends.
  std::vector<std::pair<std::size_t, std::size_t>> placementsOf(std::size_t wordIndex,
                                                                std::size_t cursor) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    const std::string& word = words_[wordIndex];
    // A word may skip spaces and punctuation but not a letter or number, so no spoken text is
    // passed over silently. The subtraction needs a text that is not empty, which
    // locateWordUTF8Ranges checks first.
    const std::size_t lastAnchor = std::min(nextContent_[cursor], text_.size() - 1);
    for (std::size_t anchor = cursor; anchor <= lastAnchor && anchor < text_.size(); ++anchor) {
      const auto byte = static_cast<std::size_t>(text_.offsets[anchor]);
      if (bytes_.compare(byte, word.size(), word) != 0) continue;
      const std::size_t endByte = byte + word.size();
      // A match must end between characters: "e" is refused where the text has an "e" followed by
      // a combining accent.
      if (endByte >= boundaryAt_.size() || boundaryAt_[endByte] < 0) continue;
      found.emplace_back(anchor, static_cast<std::size_t>(boundaryAt_[endByte]));
    }
    return found;
  }

  // Complete placements of the words from `wordIndex` on, starting at `cursor`; 2 stands for
  // two or more.
  int completions(std::size_t wordIndex, std::size_t cursor) {
    // Once the words are used up, the rest of the text may hold punctuation but no letter or
    // number.
    if (wordIndex == words_.size()) return nextContent_[cursor] == text_.size() ? 1 : 0;
    // The recursion moves on to the next word each time, so the provisional 0 cannot be read
    // before the real total replaces it.
    const auto [known, isNew] = explored_.try_emplace({wordIndex, cursor}, 0);
    if (!isNew) return known->second;
    int total = 0;
    for (const auto& placement : placementsOf(wordIndex, cursor)) {
      // For the words "a", "-", "b" in "a - - b", the dash fits at characters 2 and 4 and "b"
      // follows from both, so the total reaches 2 and the text is ambiguous.
      total = std::min(2, total + completions(wordIndex + 1, placement.second));
      if (total == 2) break;
    }
    explored_[{wordIndex, cursor}] = total;
    return total;
  }

  const CharacterIndex& text_;
  std::string_view bytes_;
  const std::vector<std::string>& words_;
  std::vector<std::size_t> nextContent_;
  std::vector<std::int64_t> boundaryAt_;
  std::map<std::pair<std::size_t, std::size_t>, int> explored_;
};

}  // namespace

std::vector<PendingReplacement> selectReplacements(std::vector<PendingReplacement> pending,
                                                   std::set<std::int64_t>& consumed) {
  // Within one similarity step the shorter span wins, so 0.83 over one word goes before 0.87 over
  // two. Full ties keep their input order because the sort is stable.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const PendingReplacement& a, const PendingReplacement& b) {
                     const long bucketA = bucket(a.similarity);
                     const long bucketB = bucket(b.similarity);
                     if (bucketA != bucketB) return bucketA > bucketB;
                     if (a.candidate.spanLength != b.candidate.spanLength) {
                       return a.candidate.spanLength < b.candidate.spanLength;
                     }
                     return a.similarity > b.similarity;
                   });
  std::vector<PendingReplacement> accepted;
  for (PendingReplacement& replacement : pending) {
    const std::string key = termKey(replacement);
    const bool anchored = isAnchored(replacement);
    std::vector<std::size_t> displaced;
    // An unanchored replacement gives way to an accepted one for the same term that covers the
    // same audio, so one utterance does not yield the term twice.
    if (!anchored && replacement.result.acousticFrameRange) {
      const bool claimed = std::any_of(accepted.begin(), accepted.end(), [&](const auto& other) {
        return termKey(other) == key && acousticOverlap(other, replacement);
      });
      if (claimed) continue;
    }
    if (anchored) {
      for (std::size_t i = 0; i < accepted.size(); ++i) {
        const auto& other = accepted[i];
        // An anchored replacement may push out unanchored ones for the same term and audio, even
        // though they sorted ahead of it. Those that share words with it are not displaced; they
        // block it through `consumed` instead.
        if (!isAnchored(other) && other.result.acousticFrameRange && termKey(other) == key &&
            acousticOverlap(other, replacement) && !shareWords(other, replacement)) {
          displaced.push_back(i);
        }
      }
    }
    std::set<std::int64_t> freed;
    for (std::size_t i : displaced) {
      freed.insert(accepted[i].candidate.spanIndices.begin(),
                   accepted[i].candidate.spanIndices.end());
    }
    // Words held by the replacements about to be displaced count as free. Nothing has been changed
    // yet, so a blocked replacement leaves `accepted` and `consumed` as they were.
    const bool blocked = std::any_of(
        replacement.candidate.spanIndices.begin(), replacement.candidate.spanIndices.end(),
        [&](std::int64_t index) { return consumed.contains(index) && !freed.contains(index); });
    if (blocked) continue;
    // The positions are ascending, so erasing from the back keeps the remaining ones valid.
    for (auto i = displaced.rbegin(); i != displaced.rend(); ++i) {
      accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(*i));
    }
    // Accepted replacements do not share words, so this releases just the words of the displaced
    // ones and lets later candidates use them.
    for (std::int64_t index : freed) consumed.erase(index);
    consumed.insert(replacement.candidate.spanIndices.begin(),
                    replacement.candidate.spanIndices.end());
    accepted.push_back(std::move(replacement));
  }
  // The result is in order of acceptance, not in transcript order.
  return accepted;
}

std::optional<std::int64_t> recordEvidence(const CTCMatchCandidate& candidate,
                                           const CTCMatchResult& result,
                                           EvidenceCollector& collector) {
  if (!collector.baseText) return std::nullopt;
  // The id is the record's position in the list, which holds as long as records are only appended.
  const auto candidateID = static_cast<std::int64_t>(collector.candidates.size());

  Range wordRange{0, 0};
  const auto& indices = candidate.spanIndices;
  bool consecutive = !indices.empty();
  for (std::size_t i = 1; i < indices.size() && consecutive; ++i) {
    // Indices 4, 5, 6 give the word range 4 to 7; a gap, as in 4, 6, leaves the range empty and
    // the record without a text range.
    consecutive = indices[i] == indices[0] + static_cast<std::int64_t>(i);
  }
  if (consecutive) wordRange = Range{indices.front(), indices.back() + 1};

  std::optional<Range> textRange;
  if (!wordRange.isEmpty() && wordRange.lowerBound >= 0 &&
      wordRange.upperBound <= static_cast<std::int64_t>(collector.wordUTF8Ranges.size())) {
    bool allPresent = true;
    for (std::int64_t i = wordRange.lowerBound; i < wordRange.upperBound; ++i) {
      allPresent = allPresent && collector.wordUTF8Ranges[static_cast<std::size_t>(i)].has_value();
    }
    if (allPresent) {
      // Runs from the start of the first word to the end of the last, so the spaces and
      // punctuation between them are included.
      const Range joined{
          collector.wordUTF8Ranges[static_cast<std::size_t>(wordRange.lowerBound)]->lowerBound,
          collector.wordUTF8Ranges[static_cast<std::size_t>(wordRange.upperBound - 1)]->upperBound};
      const auto slice = substring(*collector.baseText, joined.lowerBound, joined.upperBound);
      // The range is kept only if its text normalizes to the candidate's phrase, which guards
      // against word ranges that do not belong to this phrase.
      if (slice &&
          normalizedForMatching(*slice) == normalizedForMatching(candidate.originalPhrase)) {
        textRange = joined;
      }
    }
  }

  const auto vocabularyScore = finite(result.rawVocabularyCTCScore);
  const auto originalScore = finite(result.rawOriginalCTCScore);
  const auto boost = finite(result.effectiveBoost);
  const bool passed = result.comparisonWasPerformed && result.shouldReplace;
  // `applied` is provisional here: the comparison passed, but the candidate may still lose to an
  // overlapping one.
  const Outcome outcome = !result.comparisonWasPerformed ? Outcome::unavailableEvidence
                          : result.shouldReplace         ? Outcome::applied
                                                         : Outcome::rejectedByComparison;
  std::string reason = result.reason;
  if (!vocabularyScore || !originalScore || !boost) {
    reason =
        CtcComparison::evidenceReason(reason, result.comparisonWasPerformed, result.shouldReplace);
  }
  // The values are passed by position, so their order must follow the declaration of
  // CandidateEvidence.
  collector.candidates.push_back(VocabularyRescorer::CandidateEvidence{
      candidateID, candidate.origin, candidate.originalPhrase, candidate.vocabTerm,
      candidate.matchedAlias, candidate.similarity, vocabularyScore, originalScore, boost,
      wordRange, candidate.tokenRange, textRange, finite(candidate.spanStartTime),
      finite(candidate.spanEndTime), passed, outcome, std::move(reason)});
  return candidateID;
}

void finalizeEvidenceOutcomes(std::vector<VocabularyRescorer::CandidateEvidence>& candidates,
                              const std::set<std::int64_t>& appliedIDs) {
  for (auto& record : candidates) {
    // Candidates that failed or were never compared keep the outcome recordEvidence gave them.
    if (!record.comparisonPassed) continue;
    record.legacyOutcome =
        appliedIDs.contains(record.candidateID) ? Outcome::applied : Outcome::supersededByOverlap;
  }
}

// Returns one entry per word, in order. A text that cannot be matched in exactly one way leaves
// them all absent, while trimming can leave out a single one. For the text `Say "hi", Bob.` split
// at its spaces, the ranges are 0 to 3, 5 to 7 and 10 to 13.
std::vector<std::optional<Range>> locateWordUTF8Ranges(std::string_view text,
                                                       const std::vector<std::string>& words) {
  std::vector<std::optional<Range>> ranges(words.size());
  if (words.empty()) return ranges;
  // An empty word would match at any position and so has no place of its own.
  if (std::any_of(words.begin(), words.end(), [](const auto& w) { return w.empty(); })) {
    return ranges;
  }
  const CharacterIndex index(text);
  if (index.size() == 0) return ranges;
  const auto placement = PlacementSearch(index, text, words).uniquePlacement();
  if (!placement) return ranges;
  for (std::size_t i = 0; i < words.size(); ++i) {
    ranges[i] = trimmedUTF8Range((*placement)[i].first, (*placement)[i].second, index);
  }
  return ranges;
}

bool isContentCharacter(std::string_view character) {
  if (isLetterOrNumber(character)) return true;
  static const std::unordered_set<std::string_view> symbols = {
      "#", ".", "@", "%", "&", "*", "/", "\\", "_", "-", "`", "'", "\u2019", "^"};
  if (symbols.contains(character)) return true;
  // Other characters count only if, marks aside, they consist wholly of math or currency symbols:
  // "+" and "$" pass, "!" does not, and marks alone are not enough.
  bool favoured = false;
  for (char32_t scalar : foundation::unicodeScalars(character)) {
    if (foundation::isMark(scalar)) continue;
    const auto category = foundation::generalCategory(scalar);
    if (category == foundation::GeneralCategory::mathSymbol ||
        category == foundation::GeneralCategory::currencySymbol) {
      favoured = true;
      continue;
    }
    return false;
  }
  return favoured;
}

// Offsets are bytes. An offset outside the text or inside a character gives nothing, while equal
// offsets on a boundary give an empty string. The index is rebuilt on each call, so the cost grows
// with the whole text and not just the slice.
std::optional<std::string> substring(std::string_view text, std::int64_t from, std::int64_t to) {
  if (from < 0 || to < from || to > static_cast<std::int64_t>(text.size())) return std::nullopt;
  const CharacterIndex index(text);
  const auto onBoundary = [&](std::int64_t offset) {
    return std::binary_search(index.offsets.begin(), index.offsets.end(), offset);
  };
  if (!onBoundary(from) || !onBoundary(to)) return std::nullopt;
  return std::string(
      text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
}

}  // namespace drovan::rescoring
