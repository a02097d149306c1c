/*
 * Searches the transcript once per vocabulary term for words that resemble it, and proposes
 * replacements. A Pass normalizes the words up front, then sends each term's forms of several
 * words through a sliding window and its one-word forms through a walk that also tries joining
 * neighbours. Both searches feed the same submit step, which checks exact matches, runs the CTC
 * comparison, records evidence and appends accepted candidates to the caller's list. A true result
 * travels straight up through the searches and means that a probe found a candidate and the pass
 * stopped.
 */
#include "ASR/CustomVocabulary/TermCentricPass.h"

#include <algorithm>
#include <numeric>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/CustomVocabulary/ExactVocabularySpans.h"
#include "ASR/CustomVocabulary/ReplacementSelection.h"
#include "ASR/CustomVocabulary/RescoringTextOperations.h"
#include "foundation/Unicode.h"

namespace drovan::rescoring {
namespace {

using WordTiming = VocabularyRescorer::WordTiming;
using Origin = VocabularyRescorer::CandidateOrigin;

// Also the floor for one-word forms matched against two or three joined words.
constexpr float multiWordFloor = 0.55f;
constexpr float nearTermSimilarity = 0.9f;
constexpr std::int64_t longestSpan = 4;
// Minimum term lengths, in characters, before two or three transcript words are tried as one.
// Short terms would too easily resemble chance joins.
constexpr std::size_t pairJoinMinLength = 4;
constexpr std::size_t tripleJoinMinLength = 8;

// Starts at zero with no alias, so a text that resembles no form stays at zero and fails any
// positive threshold.
struct Best {
  float similarity = 0.0f;
  std::optional<std::string> alias;
};

// The most similar form; the first form reaching the best similarity names the alias.
void improve(Best& best, std::string_view text, const std::vector<const NormalizedForm*>& forms) {
  for (const NormalizedForm* form : forms) {
    const float similarity = VocabularyRescorer::stringSimilarity(text, form->normalized);
    // Strictly greater, so repeated calls on one Best only raise it. The one-word search relies on
    // this to see whether a longer join helped.
    if (similarity > best.similarity) {
      best = Best{similarity, form->matchedAlias};
    }
  }
}

bool nearAnyForm(std::string_view word, const std::vector<const NormalizedForm*>& forms) {
  return std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm* form) {
    return VocabularyRescorer::stringSimilarity(word, form->normalized) >= nearTermSimilarity;
  });
}

// Counts runs between hyphens: "wi-fi" is 2 and "a--b" is also 2. Empty text or bare hyphens count
// as 1, so each transcript word adds at least one piece.
std::int64_t hyphenPieces(std::string_view normalized) {
  std::int64_t pieces = 0;
  bool inPiece = false;
  for (char c : normalized) {
    if (c == '-') {
      inPiece = false;
    } else if (!inPiece) {
      inPiece = true;
      ++pieces;
    }
  }
  return std::max<std::int64_t>(pieces, 1);
}

// Same rule as phrasesMatchIgnoringPossessive, for a single word: "acme's" matches the key "acme",
// but "acme" does not match the key "acme's".
bool isTermOrPossessive(const std::string& word, const std::string& key) {
  if (word == key) return true;
  if (word.ends_with("'s") && !key.ends_with("'s") && word.substr(0, word.size() - 2) == key) {
    return true;
  }
  return word.ends_with("s'") && key.ends_with('s') && word.substr(0, word.size() - 1) == key;
}

// Holds references to the caller's inputs, list, collector and probe flag, so all of them must
// outlive it.
class Pass {
 public:
  Pass(const TermCentricInputs& inputs, std::vector<PendingReplacement>& pending,
       EvidenceCollector& evidence, ProbeFlag& probe)
      : in_(inputs), pending_(pending), evidence_(evidence), probe_(probe) {
    for (const WordTiming& word : in_.words) {
      // One entry is pushed per word, even when it normalizes to nothing, so these vectors share
      // the transcript's indices. The piece count reads the entry just added, so it has to come
      // last.
      normalized_.push_back(normalizedForMatching(word.word));
      apostropheNormalized_.push_back(normalizedForMatching(apostropheFolded(word.word)));
      pieces_.push_back(hyphenPieces(normalized_.back()));
    }
    noHyphenatedWord_ = std::all_of(pieces_.begin(), pieces_.end(), [](auto p) { return p == 1; });
    exact_ = exactVocabularySpans(in_.words, in_.vocabulary.terms);
  }

  bool run() {
    for (const CustomVocabularyTerm& term : in_.vocabulary.terms) {
      if (static_cast<std::int64_t>(foundation::graphemeCount(term.text)) <
          in_.vocabulary.minTermLength) {
        continue;
      }
      // An absent CTC id list falls back to the general ids, but a present and empty one does not.
      // Terms without tokens are skipped because the candidates carry these ids into the
      // comparison.
      const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
      if (!tokens || tokens->empty()) continue;
      if (runTerm(term, *tokens)) return true;
    }
    return false;
  }

 private:
  // One term prepared for searching. The multiWord and oneWord pointers refer into forms, so forms
  // must not change once they are filled, and a copy would still point into the source object.
  struct Term {
    const CustomVocabularyTerm& term;
    const std::vector<int>& tokens;
    // The term's own text, folded and normalized; used to recognise words that already spell it.
    std::string key;
    float threshold;
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> formSet;
    std::vector<const NormalizedForm*> multiWord;
    std::vector<const NormalizedForm*> oneWord;
  };

  // The term's own minimum similarity replaces the general one when set, even if it is lower.
  // Forms are split by word count because the two searches compare differently: with spaces kept,
  // or with neighbours run together.
  bool runTerm(const CustomVocabularyTerm& term, const std::vector<int>& tokens) {
    Term t{term,
           tokens,
           normalizedForMatching(apostropheFolded(term.text)),
           term.minSimilarity.value_or(in_.minSimilarity),
           normalizedForms(term, in_.termForms, in_.vocabulary.terms),
           {},
           {},
           {}};
    for (const NormalizedForm& form : t.forms) {
      t.formSet.insert(form.normalized);
      (form.wordCount >= 2 ? t.multiWord : t.oneWord).push_back(&form);
    }
    if (!t.multiWord.empty()) {
      std::int64_t maxCount = 0;
      std::int64_t minCount = std::numeric_limits<std::int64_t>::max();
      std::unordered_set<std::int64_t> partCounts;
      for (const NormalizedForm* form : t.multiWord) {
        maxCount = std::max(maxCount, form->wordCount);
        minCount = std::min(minCount, form->wordCount);
        // Hyphens inside a form count as breaks too, which makes these totals comparable with the
        // summed hyphen pieces of a span.
        partCounts.insert(
            static_cast<std::int64_t>(splitAtSpacesAndHyphens(form->normalized, true).size()));
      }
      // One word more than the longest form leaves room for a term word heard as two. Forms of at
      // most two words give windows of up to 3, while three or more reach the cap of 4.
      std::int64_t longest = maxCount + 1;
      if (maxCount + 1 >= longestSpan) {
        longest = longestSpan;
        if (minCount > longestSpan) return false;
      }
      // Only a hyphenated word can pack several parts into one, so windows shorter than the
      // shortest form are tried only when the transcript has such a word.
      const std::int64_t shortest = noHyphenatedWord_ ? minCount : 1;
      if (multiWordSearch(t, shortest, longest, minCount, partCounts)) return true;
    }
    if (!t.oneWord.empty() && oneWordSearch(t)) return true;
    return false;
  }

  // Slides windows of each length over the transcript and submits each one that passes, overlaps
  // included. Choosing between overlapping proposals is not done here.
  bool multiWordSearch(const Term& t, std::int64_t shortest, std::int64_t longest,
                       std::int64_t minCount, const std::unordered_set<std::int64_t>& partCounts) {
    const auto wordCount = static_cast<std::int64_t>(in_.words.size());
    for (std::int64_t length = shortest; length <= longest && length <= wordCount; ++length) {
      for (std::int64_t start = 0; start + length <= wordCount; ++start) {
        std::vector<std::int64_t> span(static_cast<std::size_t>(length));
        std::iota(span.begin(), span.end(), start);
        // A window with fewer words than the form must make up the difference through hyphens. For
        // a form of three words, "wi-fi router" has 2 + 1 = 3 pieces and is kept, while "my
        // router" has 2 and is skipped.
        if (length < minCount) {
          std::int64_t pieces = 0;
          for (std::int64_t i : span) pieces += pieces_[static_cast<std::size_t>(i)];
          if (!partCounts.contains(pieces)) continue;
        }
        std::string phrase;
        for (std::int64_t i : span) {
          if (!phrase.empty()) phrase += ' ';
          phrase += in_.words[static_cast<std::size_t>(i)].word;
        }
        const std::string normalizedPhrase = normalizedForMatching(phrase);
        if (normalizedPhrase.empty()) continue;
        Best best;
        improve(best, normalizedPhrase, t.multiWord);
        // Already the term or its possessive, so there is nothing to replace. Both sides have
        // folded apostrophes.
        if (phrasesMatchIgnoringPossessive(joinedWords(apostropheNormalized_, span), t.key)) {
          continue;
        }
        // Text that matches a different vocabulary entry is protected. One of this term's own
        // forms, such as an alias, passes on so that it can become the term's spelling.
        if (in_.vocabularyNormalizedSet.contains(normalizedPhrase) &&
            !t.formSet.contains(normalizedPhrase)) {
          continue;
        }
        // A lower threshold does not undercut the floor: 0.5 becomes 0.55, while 0.7 stays.
        if (best.similarity < std::max(multiWordFloor, t.threshold)) continue;
        if (submit(candidate(t, Origin::termCentricMultiWord, phrase, best, span))) return true;
      }
    }
    return false;
  }

  // Starts at each word and compares it alone, then joined without spaces to the next one or two,
  // so "dro van" can match "drovan". The widest join that strictly improved the similarity sets
  // the span; a tie keeps the shorter one.
  bool oneWordSearch(const Term& t) {
    const std::size_t termLength = foundation::graphemeCount(t.term.text);
    for (std::size_t i = 0; i < in_.words.size(); ++i) {
      const std::string& word = normalized_[i];
      if (word.empty()) continue;
      if (isTermOrPossessive(apostropheNormalized_[i], t.key)) continue;
      if (in_.vocabularyNormalizedSet.contains(word) && !t.formSet.contains(word)) continue;
      Best best;
      improve(best, word, t.oneWord);
      std::size_t span = 1;
      // Null past the end of the transcript. The pointers stay valid because normalized_ does not
      // change after construction.
      const std::string* next = i + 1 < normalized_.size() ? &normalized_[i + 1] : nullptr;
      const std::string* next2 = i + 2 < normalized_.size() ? &normalized_[i + 2] : nullptr;
      if (next && !next->empty()) {
        // A neighbour that already resembles the term is not absorbed, since it gets its own turn
        // as a starting word.
        const bool nextIsTerm = nearAnyForm(*next, t.oneWord);
        if (termLength >= pairJoinMinLength && !nextIsTerm) {
          const float before = best.similarity;
          improve(best, word + *next, t.oneWord);
          if (best.similarity > before) span = 2;
        }
        // Tried even when the pair brought no gain, because a term may be split in three. It has
        // to beat the best of the single word and the pair, and neither neighbour may resemble the
        // term by itself.
        if (next2 && !next2->empty() && termLength >= tripleJoinMinLength && !nextIsTerm &&
            !nearAnyForm(*next2, t.oneWord)) {
          const float before = best.similarity;
          improve(best, word + *next + *next2, t.oneWord);
          if (best.similarity > before) span = 3;
        }
      }
      float threshold = t.threshold;
      if (span > 1) {
        // Joins need firmer evidence than single words: at least the floor, and the stopword level
        // if any word in the span, the first included, is a span stopword.
        threshold = std::max(threshold, multiWordFloor);
        for (std::size_t k = i; k < i + span; ++k) {
          if (spanStopwords().contains(normalized_[k])) {
            threshold = std::max(threshold, ContextBiasingConstants::stopwordSpanSimilarity);
          }
        }
      } else {
        threshold = shortWordThreshold(word, t.term.text, threshold);
        // A lone stopword is considered only if it is itself a form of the term.
        if (singleWordStopwords().contains(word) && !t.formSet.contains(word)) continue;
      }
      if (best.similarity < threshold) continue;
      std::vector<std::int64_t> indices(span);
      std::iota(indices.begin(), indices.end(), static_cast<std::int64_t>(i));
      std::string phrase;
      for (std::int64_t k : indices) {
        if (!phrase.empty()) phrase += ' ';
        phrase += in_.words[static_cast<std::size_t>(k)].word;
      }
      if (submit(candidate(t, Origin::termCentricSingleWord, phrase, best, indices))) return true;
    }
    return false;
  }

  // Needs a non-empty span of valid indices. The text and tokens are the term's own even when an
  // alias matched best; the alias is only noted.
  CTCMatchCandidate candidate(const Term& t, Origin origin, std::string phrase, const Best& best,
                              const std::vector<std::int64_t>& span) const {
    CTCMatchCandidate c;
    c.origin = origin;
    c.originalPhrase = std::move(phrase);
    c.vocabTerm = t.term.text;
    c.matchedAlias = best.alias;
    c.vocabTokens = t.tokens;
    c.similarity = best.similarity;
    c.spanLength = static_cast<std::int64_t>(span.size());
    c.spanIndices = span;
    c.tokenRange = tokenRange(span, in_.words);
    c.spanStartTime = in_.words[static_cast<std::size_t>(span.front())].startTime;
    c.spanEndTime = in_.words[static_cast<std::size_t>(span.back())].endTime;
    return c;
  }

  // True when a probe ends the pass.
  bool submit(CTCMatchCandidate c) {
    // Checked before the probe, so a candidate blocked by an exact match does not end the pass.
    if (!respectsExactMatches(c, exact_.spans, in_.words)) return false;
    // A probe needs only to know that a candidate exists, so it returns before the comparison, the
    // evidence and the pending list.
    if (probe_) {
      probe_ = true;
      return true;
    }
    CTCMatchResult result =
        in_.comparison.compareWithCTC(c, in_.words, exact_.spansByForm, in_.logProbs,
                                      in_.frameDuration, in_.cbw, in_.marginSeconds);
    const auto id = recordEvidence(c, result, evidence_);
    if (result.shouldReplace) {
      // Read out first because the braces below are evaluated left to right, and c has been moved
      // from by the time the last field is set.
      const float similarity = c.similarity;
      pending_.push_back(PendingReplacement{id, std::move(c), std::move(result), similarity});
    }
    return false;
  }

  const TermCentricInputs& in_;
  std::vector<PendingReplacement>& pending_;
  EvidenceCollector& evidence_;
  ProbeFlag& probe_;
  std::vector<std::string> normalized_;
  // Kept beside normalized_ because the term key is built from folded text, while the forms are
  // compared with the unfolded version.
  std::vector<std::string> apostropheNormalized_;
  std::vector<std::int64_t> pieces_;
  bool noHyphenatedWord_ = true;
  ExactVocabularySpans exact_;
};

}  // namespace

// The Pass lives for this one call; its results remain in pending, evidence and probe, which it
// writes through references.
bool runTermCentricPass(const TermCentricInputs& inputs, std::vector<PendingReplacement>& pending,
                        EvidenceCollector& evidence, ProbeFlag& probe) {
  return Pass(inputs, pending, evidence, probe).run();
}

// Joins the words' token ranges into one, but only when they meet without a gap: 5 to 7 and 7 to 9
// give 5 to 9, while 5 to 7 and 8 to 9 give nothing.
std::optional<VocabularyRescorer::Range> tokenRange(
    const std::vector<std::int64_t>& span,
    const std::vector<VocabularyRescorer::WordTiming>& words) {
  if (span.empty()) return std::nullopt;
  // All indices are checked before the first lookup, so the accesses below stay in bounds.
  for (std::int64_t index : span) {
    if (index < 0 || index >= static_cast<std::int64_t>(words.size())) return std::nullopt;
  }
  const auto& first = words[static_cast<std::size_t>(span.front())].tokenRange;
  if (!first) return std::nullopt;
  std::int64_t upper = first->upperBound;
  for (std::size_t k = 1; k < span.size(); ++k) {
    // Skipping a word would make the merged range cover tokens that are not part of the span.
    if (span[k] != span[k - 1] + 1) return std::nullopt;
    const auto& range = words[static_cast<std::size_t>(span[k])].tokenRange;
    if (!range || range->lowerBound != upper) return std::nullopt;
    upper = range->upperBound;
  }
  return VocabularyRescorer::Range{first->lowerBound, upper};
}

}  // namespace drovan::rescoring
