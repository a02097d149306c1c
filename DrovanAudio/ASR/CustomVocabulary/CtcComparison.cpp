/*
 * Decides whether a vocabulary term fits a stretch of audio better than the words recognized
 * there. The term is scored on a frame window around the candidate's span, trimmed so that it does
 * not borrow sound from neighbouring matches of the term or of its parts. The original phrase is
 * scored on the span plus margin, untrimmed. A boost is added to the term's score, unless a gate
 * holds it back, and the higher score wins. The outcome carries the scores, frame ranges and a
 * reason text that evidenceReason later recognizes by its comparison sign.
 */
#include "ASR/CustomVocabulary/CtcComparison.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/CustomVocabulary/CtcDPAlgorithm.h"
#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/CustomVocabulary/NormalizedForm.h"
#include "ASR/CustomVocabulary/RescoringTextOperations.h"
#include "Shared/Utils/StringUtils.h"

namespace drovan {
namespace {

using Range = VocabularyRescorer::Range;
// In seconds. It absorbs rounding noise in times that fall on a frame edge, so that floor and ceil
// do not slip to the next frame.
constexpr double timeTolerance = 0.001;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Casting a double that does not fit is undefined, so such values are clamped first. A division by
// a zero frame duration gives infinity, which saturates, or NaN, which becomes 0. Exactly -2^63
// still fits and is cast.
std::int64_t saturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double limit = 9223372036854775808.0;
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows just when both operands have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // Subtracting a negative number is what overflows upwards, so the test is the reverse of the one
  // for addition.
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::vector<std::string> splitAtSpaces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == ' ') {
      // Runs of spaces leave no empty pieces. The clear is needed because a moved-from string has
      // no specified content.
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::string foldedNormalized(std::string_view text) {
  return normalizedForMatching(rescoring::apostropheFolded(text));
}

// Folded, normalized, and without a final possessive ending.
std::string processed(std::string_view text) {
  // Folding comes first so that the endings below need to be tested with one kind of apostrophe.
  // "anna's" becomes "anna", and "boss'" loses just its apostrophe and becomes "boss".
  std::string result = foldedNormalized(text);
  if (result.ends_with("'s")) {
    result.resize(result.size() - 2);
  } else if (result.ends_with("s'")) {
    result.pop_back();
  }
  return result;
}

// The spellings a phrase may be close to in the gates: the term, and also the alias when the
// candidate was matched through one.
std::vector<std::string> gateForms(const CTCMatchCandidate& candidate) {
  std::vector<std::string> forms = {processed(candidate.vocabTerm)};
  if (candidate.matchedAlias) forms.push_back(processed(*candidate.matchedAlias));
  return forms;
}

std::string formatted(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
  return buffer;
}

std::optional<float> finite(float value) {
  return std::isfinite(value) ? std::optional<float>(value) : std::nullopt;
}

// Ranges are half-open, so [2, 4) and [4, 5) touch without overlapping. An empty range overlaps
// nothing.
bool overlaps(const Range& a, const Range& b) {
  return !a.isEmpty() && !b.isEmpty() && a.lowerBound < b.upperBound && b.lowerBound < a.upperBound;
}

// Joins the first or last `count` pieces, or all of them if there are fewer, and tells whether the
// result is something other than `form`.
bool piecesDiffer(const std::vector<std::string>& pieces, bool fromStart, std::size_t count,
                  const std::string& form) {
  const std::size_t taken = std::min(count, pieces.size());
  std::string joined;
  for (std::size_t i = 0; i < taken; ++i) {
    const std::size_t index = fromStart ? i : pieces.size() - taken + i;
    if (!joined.empty()) joined += ' ';
    joined += pieces[index];
  }
  return joined != form;
}

std::string joinedWords(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    if (!joined.empty()) joined += ' ';
    joined += words[i];
  }
  return joined;
}

}  // namespace

CtcComparison::CtcComparison(const CtcTokenizer* tokenizer, int blankId,
                             VocabularyRescorer::Config config)
    : tokenizer_(tokenizer), blankId_(blankId), config_(config) {}

// Truncates to the frame that contains the time: with frames of 0.04 s, 1.27 s is frame 31.
std::int64_t CtcComparison::frameOf(double seconds, double frameDuration) {
  return saturatingInt64(std::trunc(seconds / frameDuration));
}

CtcComparison::WindowScore CtcComparison::windowScore(const std::vector<int>& tokens,
                                                      const Matrix& logProbs, std::int64_t low,
                                                      std::int64_t high) const {
  // Each token needs a frame of its own, so five frames cannot hold six tokens. Minus infinity
  // makes such a term lose any comparison. The test also covers an empty window, before the
  // iterators below are formed; callers keep low at 0 or above and high within the matrix.
  if (tokens.empty() || low >= high || high - low < static_cast<std::int64_t>(tokens.size())) {
    return {minusInfinity, std::nullopt};
  }
  // The alignment sees a copy of the window's rows, so its frame numbers count from `low`, which
  // is added back below.
  const Matrix window(logProbs.begin() + low, logProbs.begin() + high);
  const auto alignment = CtcDPAlgorithm::alignKeyword(window, tokens, blankId_);
  float best = CtcDPAlgorithm::dead;
  std::size_t bestEnd = 0;
  bool found = false;
  // An end before tokens.size() leaves too few frames for all tokens. Of equal scores the earliest
  // end is kept, since the test is strict.
  for (std::size_t end = tokens.size(); end < alignment.scores.size(); ++end) {
    if (alignment.scores[end] > best) {
      best = alignment.scores[end];
      bestEnd = end;
      found = true;
    }
  }
  Range frames{low, low};
  if (found) {
    frames = Range{low + alignment.startFrames[bestEnd], low + alignment.endFrames[bestEnd]};
  }
  // The mean per scored token makes sequences of different lengths comparable: a total of -6 over
  // three tokens gives -2. The guard avoids dividing by zero.
  const int scored = CtcDPAlgorithm::countScoredTokens(tokens);
  const float score = scored >= 1 ? best / static_cast<float>(scored) : best;
  return {score, frames};
}

// Starts from the span widened by the margin and clipped to the audio, then pulls in each side
// that reaches into a neighbouring match. Without this the term could score well on sound that
// belongs to the words next to it. The flag reports a neighbour that directly adjoins the span.
CtcComparison::FrameWindow CtcComparison::acousticFrameWindow(
    const CTCMatchCandidate& candidate, const std::vector<VocabularyRescorer::WordTiming>& words,
    const SpansByForm& spansByForm, std::int64_t frameCount, double frameDuration,
    double marginSeconds) {
  const std::int64_t marginFrames = frameOf(marginSeconds, frameDuration);
  std::int64_t start = std::max<std::int64_t>(
      saturatingSubtract(frameOf(candidate.spanStartTime, frameDuration), marginFrames), 0);
  std::int64_t end = std::min(
      saturatingAdd(frameOf(candidate.spanEndTime, frameDuration), marginFrames), frameCount);
  // Without word indices there is no way to tell which words are neighbours, so just the times
  // count.
  if (candidate.spanIndices.empty()) return {start, std::max(start, end), false};

  const std::string term = foldedNormalized(candidate.vocabTerm);
  const std::vector<std::string> termWords = splitAtSpaces(term);
  std::vector<std::string> spanPieces;
  for (std::int64_t index : candidate.spanIndices) {
    const std::string word = foldedNormalized(words[static_cast<std::size_t>(index)].word);
    for (auto& piece : splitAtSpaces(word)) spanPieces.push_back(std::move(piece));
  }
  const Range span{candidate.spanIndices.front(), candidate.spanIndices.back() + 1};

  std::vector<Range> neighbours;
  for (const auto& [form, ranges] : spansByForm) {
    if (form == term) {
      for (const Range& range : ranges) {
        // The span overlaps words already listed under this very term. The empty window scores
        // minus infinity, so the term cannot win here.
        if (overlaps(range, span)) return {start, start, false};
      }
      neighbours.insert(neighbours.end(), ranges.begin(), ranges.end());
      continue;
    }
    const std::size_t formWords = splitAtSpaces(form).size();
    // A form with as many words as the term, or more, cannot be a proper part of it.
    if (formWords >= termWords.size()) continue;
    // For the term "new york city" and a span "city hall", the form "new york" is a prefix the
    // span lacks. A "new york" earlier in the text could lend its sound to the term, so it becomes
    // a neighbour. The suffix test mirrors this for matches after the span.
    const bool prefixMissing = joinedWords(termWords, 0, formWords) == form &&
                               piecesDiffer(spanPieces, true, formWords, form);
    const bool suffixMissing =
        joinedWords(termWords, termWords.size() - formWords, termWords.size()) == form &&
        piecesDiffer(spanPieces, false, formWords, form);
    for (const Range& range : ranges) {
      if (overlaps(range, span)) continue;
      const bool after = range.lowerBound >= span.upperBound;
      if ((after && suffixMissing) || (!after && prefixMissing)) neighbours.push_back(range);
    }
  }

  bool touchesAdjacentMatch = false;
  for (const Range& range : neighbours) {
    const double rangeStart = words[static_cast<std::size_t>(range.lowerBound)].startTime;
    const double rangeEnd = words[static_cast<std::size_t>(range.upperBound - 1)].endTime;
    // When the times overlap by more than the tolerance, cutting at the neighbour's edge would
    // remove sound of the span itself, so this neighbour is ignored.
    if (std::min(candidate.spanEndTime, rangeEnd) - std::max(candidate.spanStartTime, rangeStart) >
        timeTolerance) {
      continue;
    }
    // Adjoining is judged by word index first and by time second. The larger difference is the
    // real gap: a match at 0.6 to 1.0 s before a span at 1.3 to 1.6 s gives max(-1.0, 0.3) = 0.3.
    if (range.upperBound == span.lowerBound || range.lowerBound == span.upperBound) {
      const double gap =
          std::max(rangeStart - candidate.spanEndTime, candidate.spanStartTime - rangeEnd);
      if (gap <= marginSeconds + timeTolerance) touchesAdjacentMatch = true;
    }
    // Overlapping ranges were dropped earlier, so this test means the neighbour comes after the
    // span. With frames of 0.04 s, a neighbour starting at 1.2 s ends the window at floor(30.025)
    // = 30, exclusive; one ending at 1.2 s starts it at ceil(29.975) = 30.
    if (span.lowerBound < range.upperBound) {
      end =
          std::min(end, saturatingInt64(std::floor((rangeStart + timeTolerance) / frameDuration)));
    } else {
      start =
          std::max(start, saturatingInt64(std::ceil((rangeEnd - timeTolerance) / frameDuration)));
    }
  }
  // Trimming from both sides may cross over; the window is then empty rather than reversed.
  return {start, std::max(start, end), touchesAdjacentMatch};
}

CTCMatchResult CtcComparison::compareWithCTC(
    const CTCMatchCandidate& candidate, const std::vector<VocabularyRescorer::WordTiming>& words,
    const SpansByForm& spansByForm, const Matrix& logProbs, double frameDuration, float cbw,
    double marginSeconds) const {
  const auto frameCount = static_cast<std::int64_t>(logProbs.size());
  const FrameWindow window =
      acousticFrameWindow(candidate, words, spansByForm, frameCount, frameDuration, marginSeconds);
  const std::string replacementText =
      rescoring::possessiveAdjustedReplacement(candidate.vocabTerm, candidate.originalPhrase);

  // The candidate's tokens spell the plain term. They do not fit once a possessive adjustment has
  // changed the text, so that text is encoded afresh if a tokenizer is there.
  std::vector<int> chosen = (replacementText == candidate.vocabTerm || tokenizer_ == nullptr)
                                ? candidate.vocabTokens
                                : tokenizer_->encode(replacementText);
  WindowScore term = windowScore(chosen, logProbs, window.start, window.end);

  // Builds the result for a case that cannot be judged: both flags keep their false defaults.
  // `term` is captured by reference, so the score reported is the best one found up to the call.
  auto withoutComparison = [&](std::string reason) {
    CTCMatchResult result;
    result.originalScore = minusInfinity;
    result.boostedVocabScore = term.score;
    result.rawVocabularyCTCScore = finite(term.score);
    result.replacement = candidate.vocabTerm;
    result.reason = std::move(reason);
    return result;
  };
  if (tokenizer_ == nullptr) return withoutComparison("No tokenizer available");

  std::vector<int> alternative = tokenizer_->encodeWithoutBoundary(replacementText);
  // Tries the spelling without a leading word boundary on the same window and keeps the better of
  // the two. `chosen` has to follow the winner, because its length sets the boost.
  if (!alternative.empty() && alternative != chosen) {
    WindowScore alternativeScore = windowScore(alternative, logProbs, window.start, window.end);
    if (alternativeScore.score > term.score) {
      term = alternativeScore;
      chosen = std::move(alternative);
    }
  }

  const std::vector<int> originalTokens = tokenizer_->encode(candidate.originalPhrase);
  if (originalTokens.empty()) return withoutComparison("Empty tokens for original phrase");
  const std::int64_t marginFrames = frameOf(marginSeconds, frameDuration);
  // The original phrase is measured on the whole span plus margin, without the trimming applied to
  // the term's window.
  const std::int64_t spanLow = std::max<std::int64_t>(
      saturatingSubtract(frameOf(candidate.spanStartTime, frameDuration), marginFrames), 0);
  const std::int64_t spanHigh = std::min(
      saturatingAdd(frameOf(candidate.spanEndTime, frameDuration), marginFrames), frameCount);
  const float original = windowScore(originalTokens, logProbs, spanLow, spanHigh).score;

  float boost = config_.adaptiveCbw(cbw, static_cast<std::int64_t>(chosen.size()));
  const bool adjacentGate = window.touchesAdjacentMatch && !isNearExactVariant(candidate);
  const bool confidentGate = config_.confidentWordBiasGate && !isCloseSpelling(candidate) &&
                             allWordsConfident(candidate, words);
  // Takes away a positive boost and leaves a negative one alone. With -2.0 for the original and
  // -2.5 for the term, a boost of 3 would replace the phrase; gated to 0, the original stays.
  if (adjacentGate || confidentGate) boost = std::min(boost, 0.0f);
  const float boosted = term.score + boost;
  // The strict test keeps the original on a tie, including when both scores are minus infinity.
  const bool shouldReplace = original < boosted;

  CTCMatchResult result;
  result.shouldReplace = shouldReplace;
  result.comparisonWasPerformed = true;
  result.originalScore = original;
  result.boostedVocabScore = boosted;
  result.rawVocabularyCTCScore = finite(term.score);
  result.rawOriginalCTCScore = finite(original);
  result.effectiveBoost = finite(boost);
  const auto originalWords = splitAtSpaces(candidate.originalPhrase);
  // The first word of the phrase is the model for the capital. A phrase of spaces alone has no
  // first word, so the phrase itself is passed.
  result.replacement = matchingLeadingCapital(
      originalWords.empty() ? candidate.originalPhrase : originalWords.front(), replacementText);
  // evidenceReason searches for the " > " and " <= " written here, so the spacing and signs must
  // change in both places together.
  result.reason =
      std::string(candidate.spanLength >= 2 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
      replacementText + "'=" + formatted(boosted) + " " + (shouldReplace ? ">" : "<=") + " '" +
      candidate.originalPhrase + "'=" + formatted(original);
  if (term.frames && term.frames->lowerBound < term.frames->upperBound) {
    result.acousticFrameRange = term.frames;
  }
  // Rounds outwards to cover the span without margin: 1.0 to 1.2 s at 0.04 s per frame gives 25 to
  // 30, the end exclusive.
  const std::int64_t sourceStart =
      saturatingInt64(std::floor((candidate.spanStartTime + timeTolerance) / frameDuration));
  const std::int64_t sourceEnd =
      std::max(sourceStart,
               saturatingInt64(std::ceil((candidate.spanEndTime - timeTolerance) / frameDuration)));
  result.sourceFrameRange = Range{sourceStart, sourceEnd};
  return result;
}

bool CtcComparison::isNearExactVariant(const CTCMatchCandidate& candidate) {
  if (candidate.similarity == 1.0f) return true;
  const std::string phrase = processed(candidate.originalPhrase);
  for (const std::string& form : gateForms(candidate)) {
    // At most one edit is allowed, whatever the length. isCloseSpelling below uses a relative
    // measure instead, which lets longer words differ more.
    if (StringUtils::levenshteinDistance(phrase, form) < 2) return true;
  }
  return false;
}

bool CtcComparison::isCloseSpelling(const CTCMatchCandidate& candidate) {
  if (candidate.similarity >= ContextBiasingConstants::closeSpellingSimilarity) return true;
  const std::string phrase = processed(candidate.originalPhrase);
  for (const std::string& form : gateForms(candidate)) {
    // Two texts that are both empty after processing count as equal, without asking the similarity
    // function.
    if (phrase.empty() && form.empty()) return true;
    if (VocabularyRescorer::stringSimilarity(phrase, form) >=
        ContextBiasingConstants::closeSpellingSimilarity) {
      return true;
    }
  }
  return false;
}

bool CtcComparison::allWordsConfident(const CTCMatchCandidate& candidate,
                                      const std::vector<VocabularyRescorer::WordTiming>& words) {
  // all_of is true for an empty list, so an empty span has to be refused first. A word without a
  // confidence value counts as not confident.
  if (candidate.spanIndices.empty()) return false;
  return std::all_of(
      candidate.spanIndices.begin(), candidate.spanIndices.end(), [&](std::int64_t index) {
        if (index < 0 || index >= static_cast<std::int64_t>(words.size())) {
          return false;
        }
        const auto& confidence = words[static_cast<std::size_t>(index)].minConfidence;
        return confidence && *confidence >= ContextBiasingConstants::confidentWordMinConfidence;
      });
}

std::string CtcComparison::evidenceReason(std::string_view reason, bool comparisonPerformed,
                                          bool passed) {
  // A reason without a comparison sign, such as "No tokenizer available", is kept word for word.
  // One with a sign quotes scores, so a fixed sentence takes its place.
  if (reason.find(" > ") == std::string_view::npos &&
      reason.find(" <= ") == std::string_view::npos) {
    return std::string(reason);
  }
  if (!comparisonPerformed) {
    return "CTC comparison unavailable: required finite score evidence was missing";
  }
  return passed ? "CTC comparison passed: one or more finite diagnostic scores were unavailable"
                : "CTC comparison rejected: one or more finite diagnostic scores were unavailable";
}

}  // namespace drovan
