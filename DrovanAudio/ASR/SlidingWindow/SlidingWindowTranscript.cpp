/*
 * Edits two strings, confirmed and volatile text, as windows arrive, working on the rendered words
 * and not on tokens. Retraction and word joining look at the volatile text first and fall back to
 * the confirmed one. Retraction also depends on the last word and replacements remembered from the
 * previous window, which are only read and cleared here, so the owner must set them after each
 * window. The text helpers split at spaces, and compare loosely, ignoring case and outer
 * punctuation, only where a word may have been restyled.
 */
#include "ASR/SlidingWindow/SlidingWindowTranscript.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ASR/CustomVocabulary/RescoringTextOperations.h"
#include "foundation/NumberText.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

// A missing space is clamped to the text's end, so the last word is kept and the next start lies
// past the end, which stops the loop. "a  b" gives "a" and "b".
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += separator;
    text += pieces[i];
  }
  return text;
}

// The two texts joined by the separator, an empty one left out.
std::string joinedNonEmpty(const std::string& a, const std::string& b, std::string_view separator) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + std::string(separator) + b;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length test must come first: without it the subtraction would wrap for a suffix longer
  // than the text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isPunctuationOrSymbol(char32_t scalar) {
  return foundation::isPunctuation(scalar) || foundation::isSymbol(scalar);
}

bool isPunctuationOrWhitespace(char32_t scalar) {
  return foundation::isPunctuation(scalar) || foundation::isWhitespace(scalar);
}

// Trims whole Unicode scalars, not bytes, so a multi-byte character is never cut. Text made up of
// trimmed characters alone gives an empty string.
template <typename Trimmed>
std::string lowercasedTrimmed(std::string_view text, Trimmed trimmed) {
  std::u32string scalars = foundation::unicodeScalars(foundation::lowercased(text));
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && trimmed(scalars[begin])) ++begin;
  while (end > begin && trimmed(scalars[end - 1])) --end;
  return foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
}

struct FirstWord {
  std::string word;
  std::string rest;
};

// Skips leading spaces and those after the word, but keeps trailing ones in the rest: " ab  cd "
// gives "ab" and "cd ". Text without a word gives two empty strings.
FirstWord firstWord(std::string_view text) {
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  const std::size_t end = std::min(text.find(' ', start), text.size());
  const std::size_t restStart = std::min(text.find_first_not_of(' ', end), text.size());
  return {std::string(text.substr(start, end - start)), std::string(text.substr(restStart))};
}

// The leading part of `word` before its first punctuation or symbol character.
std::string headBeforePunctuation(const std::string& word) {
  const std::u32string scalars = foundation::unicodeScalars(word);
  std::size_t end = 0;
  while (end < scalars.size() && !isPunctuationOrSymbol(scalars[end])) ++end;
  return foundation::utf8String(std::u32string_view(scalars).substr(0, end));
}

}  // namespace

SlidingWindowTranscript::SlidingWindowTranscript() : logger_("SlidingWindowASR") {}

void SlidingWindowTranscript::removeRetractedText(const std::string& retractedText,
                                                  bool joinsWithoutSpaces) {
  if (retractedText.empty()) return;
  // The order matters because the first match ends the search: the raw text is tried on both
  // transcripts before any rendered form of it.
  std::vector<std::string> candidates{retractedText};
  std::string replaced = applyReplacements(lastWindowReplacements, retractedText);
  if (replaced != retractedText) candidates.push_back(std::move(replaced));
  if (!joinsWithoutSpaces && lastWindowRenderedLastWord) {
    candidates.push_back(*lastWindowRenderedLastWord);
  }

  auto removeFrom = [&](std::string& transcript, const std::string& candidate) {
    if (transcript == candidate) {
      transcript.clear();
      return true;
    }
    // The leading space makes the match start at a word boundary, so "cat" is not cut from
    // "concat", and it is removed along with the word: "the cat" becomes "the".
    const std::string suffix = joinsWithoutSpaces ? candidate : " " + candidate;
    if (!endsWith(transcript, suffix)) return false;
    transcript.erase(transcript.size() - suffix.size());
    return true;
  };
  for (const std::string& candidate : candidates) {
    // An empty candidate would "match" an empty transcript and end the search with nothing
    // removed.
    if (candidate.empty()) continue;
    if (removeFrom(volatileTranscript, candidate) || removeFrom(confirmedTranscript, candidate)) {
      return;
    }
  }
}

std::string SlidingWindowTranscript::applyReplacements(const std::vector<Replacement>& replacements,
                                                       const std::string& text) {
  std::vector<std::string> textWords = words(text);
  for (const Replacement& replacement : replacements) {
    if (!replacement.shouldReplace || !replacement.replacementWord ||
        replacement.replacementWord->empty()) {
      continue;
    }
    const std::vector<std::string> original = words(replacement.originalWord);
    // Besides skipping originals that cannot match, this keeps the unsigned subtraction below from
    // wrapping.
    if (original.empty() || textWords.size() < original.size()) continue;
    // Runs from the last possible start down to 0; five words and a two-word original give starts
    // 3 to 0. The decrement inside the test lets the unsigned index stop after 0.
    for (std::size_t start = textWords.size() - original.size() + 1; start-- > 0;) {
      if (!std::equal(original.begin(), original.end(), textWords.begin() + start)) continue;
      textWords[start] = preserveSurroundingPunctuation(*replacement.replacementWord, original);
      // The run shrinks to one element, even when the replacement contains spaces, so later
      // replacements compare against it as a single word.
      textWords.erase(textWords.begin() + start + 1, textWords.begin() + start + original.size());
      break;
    }
  }
  return joined(textWords, " ");
}

SlidingWindowTranscript::BoostedText SlidingWindowTranscript::boostedText(
    const std::string& windowText, const std::optional<VocabularyRescorer::RescoreOutput>& rescored,
    bool boosting) {
  BoostedText boosted;
  boosted.displayText = windowText;
  if (!boosting) return boosted;
  if (!rescored) {
    boosted.ctcDetectedTerms = std::vector<std::string>{};
    return boosted;
  }
  boosted.displayText = rescored->text;
  boosted.ctcDetectedTerms = rescored->detectedTerms;
  std::vector<std::string> appliedTerms;
  for (const Replacement& replacement : rescored->replacements) {
    if (!replacement.shouldReplace) continue;
    // Kept even without a replacement word, so the replacement list can be present while the
    // applied terms are absent.
    boosted.appliedReplacements.push_back(replacement);
    if (replacement.replacementWord) appliedTerms.push_back(*replacement.replacementWord);
  }
  if (!appliedTerms.empty()) boosted.ctcAppliedTerms = std::move(appliedTerms);
  if (!boosted.appliedReplacements.empty()) boosted.ctcReplacements = boosted.appliedReplacements;
  return boosted;
}

std::string SlidingWindowTranscript::attachWordContinuation(const std::string& displayText,
                                                            const std::string& rawText,
                                                            const std::string& trailingWordText) {
  std::string* target = !volatileTranscript.empty()    ? &volatileTranscript
                        : !confirmedTranscript.empty() ? &confirmedTranscript
                                                       : nullptr;
  if (target == nullptr) return displayText;
  FirstWord display = firstWord(displayText);
  // A differing first word means the display no longer begins with the raw fragment, so gluing it
  // on would damage the word before it.
  if (display.word.empty() || display.word != firstWord(rawText).word) return displayText;

  const std::string head = headBeforePunctuation(display.word);
  if (!head.empty()) {
    const std::vector<std::string> targetWords = words(*target);
    const std::string lastWord = targetWords.empty() ? std::string() : targetWords.back();
    // With "hello wor" as transcript, "wor" as trailing word and "ld, and" as display, the words
    // agree, the transcript becomes "hello world," and "and" is returned. Had the last word been
    // replaced, "ld" would be erased and only "," appended.
    if (lowercasedTrimmed(lastWord, isPunctuationOrSymbol) !=
        lowercasedTrimmed(trailingWordText, isPunctuationOrSymbol)) {
      display.word.erase(0, head.size());
    }
  }
  *target += display.word;
  return display.rest;
}

void SlidingWindowTranscript::updateTranscripts(float confidence, const std::string& text,
                                                const std::string& separator, bool isConfirmed,
                                                double contextSeconds,
                                                double minContextForConfirmation) {
  const std::string context = foundation::stringFormat("%.1f", contextSeconds);
  // From confirmed "a" and volatile "b", a confirmed "c" gives "a b" and "c"; an unconfirmed one
  // leaves "a" and gives "b c".
  if (isConfirmed) {
    if (!volatileTranscript.empty()) {
      confirmedTranscript = joinedNonEmpty(confirmedTranscript, volatileTranscript, separator);
    }
    volatileTranscript = text;
    logger_.debug("CONFIRMED (" + foundation::floatDescription(confidence) + ", " + context +
                  "s context): promoted to confirmed; new volatile '" + text + "'");
    return;
  }
  volatileTranscript = joinedNonEmpty(volatileTranscript, text, separator);
  // The context length only picks the reason that is logged; the decision to confirm was made by
  // the caller.
  const std::string reason = contextSeconds >= minContextForConfirmation
                                 ? std::string("low confidence")
                                 : "insufficient context (" + context + "s)";
  logger_.debug("VOLATILE (" + foundation::floatDescription(confidence) + "): " + reason +
                " - updated volatile '" + text + "'");
}

std::optional<std::string> SlidingWindowTranscript::renderedLastWord(
    const std::string& rawText, const std::string& displayText,
    const std::vector<Replacement>& replacements) {
  const std::vector<std::string> rawWords = words(rawText);
  if (rawWords.empty()) return std::nullopt;
  const std::string key = lowercasedTrimmed(rawWords.back(), isPunctuationOrWhitespace);
  // Searches backwards so that the latest matching replacement wins. The whole original is
  // compared with one word, so a phrase containing a space does not match here.
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    if (!it->shouldReplace ||
        lowercasedTrimmed(it->originalWord, isPunctuationOrWhitespace) != key) {
      continue;
    }
    if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
    // A match without a usable replacement word ends the search, so the display text decides and
    // not an earlier replacement.
    break;
  }
  const std::vector<std::string> displayWords = words(displayText);
  if (displayWords.empty()) return std::nullopt;
  return displayWords.back();
}

void SlidingWindowTranscript::clear() {
  confirmedTranscript.clear();
  volatileTranscript.clear();
  lastWindowRenderedLastWord.reset();
  lastWindowReplacements.clear();
}

}  // namespace drovan
