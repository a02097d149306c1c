/*
 * Finds where a transcript already spells a vocabulary term and judges whether a proposed
 * replacement leaves those places intact. exactVocabularySpans builds the spans from the words and
 * terms, and respectsExactMatches then tests one candidate against them; the spans are half-open
 * ranges of word indices, so both calls need the same word list. Transcript and vocabulary text go
 * through the same folding and normalization before they are compared. The threshold and stopword
 * functions do not depend on the spans.
 */
#include "ASR/CustomVocabulary/ExactVocabularySpans.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/CustomVocabulary/NormalizedForm.h"
#include "ASR/CustomVocabulary/RescoringTextOperations.h"
#include "foundation/Unicode.h"

namespace drovan::rescoring {
namespace {

using Range = VocabularyRescorer::Range;

std::int64_t wordCount(std::string_view normalized) {
  std::int64_t count = 0;
  bool inWord = false;
  for (char c : normalized) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

// Folding comes first because the normalization keeps only the straight apostrophe; without one,
// withoutPossessive could not recognize an ending.
std::string foldedNormalized(std::string_view text) {
  return normalizedForMatching(apostropheFolded(text));
}

// The phrase without a possessive ending, when it has one.
std::optional<std::string> withoutPossessive(const std::string& phrase) {
  // "anna's" gives "anna", and "james'" loses only its apostrophe. The length checks make a bare
  // "'s" or "s'" count as no possessive.
  if (phrase.ends_with("'s") && phrase.size() > 2) return phrase.substr(0, phrase.size() - 2);
  if (phrase.ends_with("s'") && phrase.size() >= 3) return phrase.substr(0, phrase.size() - 1);
  return std::nullopt;
}

// Whether `needle` occurs in `haystack` at a place that starts at the beginning exactly when
// `mustStartAtBeginning` and ends at the end exactly when `mustEndAtEnd`.
bool occursAnchored(const std::vector<std::string>& haystack,
                    const std::vector<std::string>& needle, bool mustStartAtBeginning,
                    bool mustEndAtEnd) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
    if (!std::equal(needle.begin(), needle.end(),
                    haystack.begin() + static_cast<std::ptrdiff_t>(at))) {
      continue;
    }
    const bool startsAtBeginning = at == 0;
    const bool endsAtEnd = at + needle.size() == haystack.size();
    // A badly anchored occurrence does not end the search, since a later one may fit: "an" in
    // "anan" fails at 0 but passes at 2 when it must touch only the end.
    if (startsAtBeginning == mustStartAtBeginning && endsAtEnd == mustEndAtEnd) return true;
  }
  return false;
}

}  // namespace

ExactVocabularySpans exactVocabularySpans(const std::vector<VocabularyRescorer::WordTiming>& words,
                                          const std::vector<CustomVocabularyTerm>& terms) {
  const auto wordTotal = static_cast<std::int64_t>(words.size());
  std::map<std::int64_t, std::unordered_set<std::string>> formsByWordCount;
  for (const CustomVocabularyTerm& term : terms) {
    std::string normalized = foldedNormalized(term.text);
    const std::int64_t count = wordCount(normalized);
    // Terms that normalize to nothing or have more words than the transcript are left out, so each
    // window size below lies between 1 and `wordTotal`.
    if (count >= 1 && count <= wordTotal) formsByWordCount[count].insert(std::move(normalized));
  }
  std::vector<std::string> normalizedWords;
  normalizedWords.reserve(words.size());
  // Empty results are kept so that positions here stay equal to word indices.
  for (const auto& word : words) normalizedWords.push_back(foldedNormalized(word.word));

  std::set<std::pair<std::int64_t, std::int64_t>> found;
  ExactVocabularySpans result;
  for (const auto& [count, forms] : formsByWordCount) {
    for (std::int64_t start = 0; start + count <= wordTotal; ++start) {
      std::string phrase;
      for (std::int64_t i = start; i < start + count; ++i) {
        const std::string& word = normalizedWords[static_cast<std::size_t>(i)];
        // A word without normalized text adds neither letters nor a space, but still takes up a
        // place in the window.
        if (word.empty()) continue;
        if (!phrase.empty()) phrase += ' ';
        phrase += word;
      }
      std::vector<std::string> tries = {phrase};
      // The phrase as spoken is tried first, so a term that itself ends in "'s" matches whole; the
      // break below keeps a window from being filed under two forms.
      if (auto stripped = withoutPossessive(phrase)) tries.push_back(*stripped);
      for (const std::string& text : tries) {
        if (!forms.contains(text)) continue;
        const Range range{start, start + count};
        found.emplace(range.lowerBound, range.upperBound);
        // The key is the form that matched, so "anna's" may be filed under "anna", while the range
        // still covers the whole word.
        result.spansByForm[text].push_back(range);
        break;
      }
    }
  }
  for (const auto& [lower, upper] : found) result.spans.push_back(Range{lower, upper});
  for (auto& [form, ranges] : result.spansByForm) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const Range& a, const Range& b) { return a.lowerBound < b.lowerBound; });
  }
  return result;
}

bool respectsExactMatches(const CTCMatchCandidate& candidate,
                          const std::vector<VocabularyRescorer::Range>& spans,
                          const std::vector<VocabularyRescorer::WordTiming>& words) {
  if (candidate.spanIndices.empty()) return false;
  // The indices must be ascending: {3, 4} becomes the range 3 to 5.
  const std::int64_t candidateStart = candidate.spanIndices.front();
  const std::int64_t candidateEnd = candidate.spanIndices.back() + 1;
  const std::string canonical = lettersAndDigits(foldedNormalized(
      possessiveAdjustedReplacement(candidate.vocabTerm, candidate.originalPhrase)));
  const auto canonicalCharacters = foundation::graphemeClusters(canonical);

  for (const Range& span : spans) {
    if (span.isEmpty() || candidateEnd <= candidateStart) continue;
    if (!(span.lowerBound < candidateEnd && candidateStart < span.upperBound)) continue;
    // A span that sticks out on either side would be cut, such as span 2 to 4 against candidate 3
    // to 5.
    if (span.lowerBound < candidateStart || span.upperBound > candidateEnd) return false;
    std::string spelled;
    for (std::int64_t i = span.lowerBound; i < span.upperBound; ++i) {
      spelled += words[static_cast<std::size_t>(i)].word;
    }
    const std::string text = lettersAndDigits(foldedNormalized(spelled));
    if (text.empty()) continue;
    if (canonical.empty()) return false;
    // The span must sit in the replacement as it sits in the candidate. For candidate 3 to 5 and
    // span 3 to 4 spelled "anna", the characters "annalind" pass, but "joanna" fails because
    // "anna" is at its end and not its start.
    if (!occursAnchored(canonicalCharacters, foundation::graphemeClusters(text),
                        span.lowerBound == candidateStart, span.upperBound == candidateEnd)) {
      return false;
    }
  }
  return true;
}

// Lengths are counted in grapheme clusters, so multi-byte letters do not distort the ratio. The
// short-word value can raise `threshold` but not lower it.
float shortWordThreshold(std::string_view word, std::string_view termText, float threshold) {
  const std::size_t termLength = foundation::graphemeCount(termText);
  if (termLength == 0) return threshold;
  const std::size_t wordLength = foundation::graphemeCount(word);
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
  if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
      static_cast<std::int64_t>(wordLength) <= ContextBiasingConstants::shortWordMaxLength) {
    return std::max(threshold, ContextBiasingConstants::shortWordSimilarity);
  }
  return threshold;
}

namespace {

constexpr std::string_view spanStopwordList[] = {
    "a",    "an",    "the",   "some",   "any",     "no",    "every", "each", "all",   "and",
    "or",   "but",   "so",    "if",     "then",    "than",  "as",    "in",   "on",    "at",
    "to",   "for",   "of",    "with",   "by",      "from",  "up",    "down", "out",   "about",
    "into", "over",  "after", "before", "between", "under", "is",    "are",  "was",   "were",
    "be",   "been",  "being", "am",     "have",    "has",   "had",   "do",   "does",  "did",
    "will", "would", "can",   "could",  "i",       "you",   "he",    "she",  "it",    "we",
    "they", "me",    "him",   "her",    "us",      "them",  "my",    "your", "his",   "its",
    "our",  "their", "this",  "that",   "these",   "those", "who",   "what", "which", "where",
    "when", "how",   "why"};

constexpr std::string_view singleWordOnlyStopwordList[] = {
    "go",   "goes", "went", "come", "comes", "came", "get",   "got",   "take",  "took",
    "make", "made", "say",  "said", "see",   "saw",  "know",  "knew",  "think", "thought",
    "just", "also", "only", "even", "still", "now",  "here",  "there", "very",  "well",
    "back", "way",  "own",  "new",  "old",   "good", "great", "first", "last"};

}  // namespace

// Built on the first call and shared afterwards. Lookups compare exact bytes, so a word has to be
// lower-cased before it is looked up.
const std::unordered_set<std::string>& spanStopwords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> set;
    for (std::string_view word : spanStopwordList) set.emplace(word);
    return set;
  }();
  return words;
}

// Starts from a copy of the span list, so a span stopword is also a single-word stopword, but "go"
// or "good" is not a span stopword.
const std::unordered_set<std::string>& singleWordStopwords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> all = spanStopwords();
    for (std::string_view word : singleWordOnlyStopwordList) all.emplace(word);
    return all;
  }();
  return words;
}

}  // namespace drovan::rescoring
