/*
 * Cuts text into chunks that fit the key/value cache together with the voice and the expected
 * speech, and builds the arrays the models take. chunkText normalizes the text, tries it whole,
 * then falls back to sentences, clauses and finally words, and regroups neighbouring pieces up to
 * a preferred size. Each of these decisions goes through fits, which measures the text as
 * prepareChunkText would hand it to the tokenizer, so a change in preparation also moves the cuts.
 * The splitters rely on normalize having reduced whitespace to single spaces. Text is handled in
 * grapheme clusters, so a cut cannot separate a letter from its combining marks.
 */
#include "TTS/PocketTTS/PocketTtsTextChunking.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "TTS/Subword/SubwordTokenizer.h"
#include "coreml/MLMultiArray.h"
#include "foundation/StringReplacing.h"
#include "foundation/Unicode.h"

namespace drovan::PocketTtsSynthesizer {
namespace {

using Characters = std::vector<std::string>;

// Local to this file. PocketTtsSynthesizerSupport.h declares a function of the same name in the
// enclosing namespace, so including it here would make the calls below ambiguous.
const AppLogger& logger() {
  static const AppLogger instance(logCategory);
  return instance;
}

// The first Unicode scalar of a character (U+FFFD for bytes that do not decode).
char32_t firstScalar(std::string_view c) {
  if (c.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(c[0]);
  if (b0 < 0x80) return b0;
  // The lead byte gives the sequence length; a continuation byte in front (0x80 to 0xBF) gives 0
  // and is reported as U+FFFD.
  int length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || c.size() < static_cast<std::size_t>(length)) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte. For é, bytes C3 A9, the length is 2 and the
  // mask 0x1F, so 3 shifted by 6 bits plus 0x29 gives 0xE9.
  char32_t value = b0 & (0x7F >> length);
  for (int i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(c[i]) & 0x3F);
  return value;
}

// These tests judge a cluster by its first scalar, so an e followed by a combining accent still
// counts as a letter.
bool isLetter(std::string_view c) { return foundation::isLetter(firstScalar(c)); }
bool isNumber(std::string_view c) { return foundation::isNumber(firstScalar(c)); }
bool isLetterOrNumber(std::string_view c) { return isLetter(c) || isNumber(c); }
bool isUppercase(std::string_view c) {
  return u_isUUppercase(static_cast<UChar32>(firstScalar(c)));
}

// Tab and the Unicode space separators, which include the no-break space; line breaks are left to
// isSpaceOrLineBreak.
bool isHorizontalSpace(char32_t s) {
  return s == U'\t' || u_charType(static_cast<UChar32>(s)) == U_SPACE_SEPARATOR;
}
bool isHorizontalSpace(std::string_view c) { return isHorizontalSpace(firstScalar(c)); }
bool isSpaceOrLineBreak(std::string_view c) {
  const char32_t s = firstScalar(c);
  return isHorizontalSpace(s) || (s >= 0x0A && s <= 0x0D) || s == 0x85 || s == 0x2028 ||
         s == 0x2029;
}
bool isWhiteSpace(std::string_view c) { return foundation::isWhitespace(firstScalar(c)); }

// Compares the whole cluster, so a mark followed by a combining scalar does not match its plain
// form.
bool oneOf(std::string_view c, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), c) != set.end();
}
bool isClosing(std::string_view c) {
  return oneOf(c, {"\"", "'", ")", "]", "\u00BB", "\u201D", "\u2019"});
}
// The ellipsis is missing here but present in isFinalPunctuation: it may end a chunk without an
// added full stop, yet it does not split sentences. splitClauses can cut after it.
bool isSentenceTerminator(std::string_view c) { return oneOf(c, {".", "!", "?"}); }
bool isFinalPunctuation(std::string_view c) { return oneOf(c, {".", "!", "?", "\u2026"}); }
bool isTrailingClausePunctuation(std::string_view c) {
  return oneOf(c, {",", ";", ":", "\u2014", "\u2013", "-"});
}
bool isClausePunctuation(std::string_view c) { return oneOf(c, {",", ";", ":", "\u2014"}); }
// These two cut only with a space on both sides, so "well-known" stays whole, whereas the marks in
// isClausePunctuation need no space.
bool isSpacedDash(std::string_view c) { return oneOf(c, {"\u2013", "-"}); }

Characters characters(std::string_view text) { return foundation::graphemeClusters(text); }

std::string join(const Characters& chars, std::size_t begin, std::size_t end) {
  std::string text;
  for (std::size_t i = begin; i < end; ++i) text += chars[i];
  return text;
}

template <class Predicate>
std::string trim(std::string_view text, Predicate drop) {
  const auto chars = characters(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && drop(chars[begin])) ++begin;
  while (end > begin && drop(chars[end - 1])) --end;
  return join(chars, begin, end);
}

std::string trimHorizontal(std::string_view text) {
  return trim(text, [](std::string_view c) { return isHorizontalSpace(c); });
}

// Splits at U+0020 alone and drops empty pieces, so a run of spaces acts as one. The views point
// into text, which must outlive them.
std::vector<std::string_view> splitAtSpaces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Entries are lower case and lack the final full stop, because splitSentences strips it before the
// lookup; inner ones stay, as in "e.g". Languages other than french24L share the English set.
const std::unordered_set<std::string>& abbreviations(PocketTtsLanguage language) {
  static const std::unordered_set<std::string> english = {
      "dr",   "mr",  "mrs", "ms",   "prof", "sr",   "jr",   "st",     "vs",  "etc",
      "inc",  "ltd", "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est",
      "gen",  "gov", "hon", "sgt",  "cpl",  "pvt",  "capt", "lt",     "col", "maj",
      "cmdr", "adm", "rev", "sen",  "rep",  "e.g",  "i.e"};
  static const std::unordered_set<std::string> french = {
      "m",    "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",   "drs",
      "pr",   "prs", "me",  "mes",  "st",   "ste",   "sts",  "stes",  "etc",  "cf",
      "ibid", "op",  "cit", "ndlr", "nb",   "p",     "pp",   "vol",   "chap", "tome",
      "fig",  "av",  "bd",  "bld",  "rte",  "no",    "nos"};
  return language == PocketTtsLanguage::french24L ? french : english;
}

std::string joinWords(const std::vector<std::string_view>& words, std::size_t begin,
                      std::size_t end) {
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) text += ' ';
    text += words[i];
  }
  return text;
}

}  // namespace

// ---- Budget and voice position ----

std::int64_t chunkTokenBudget(std::int64_t maxTokensPerChunk, std::int64_t voicePosition,
                              std::int64_t capacity) {
  // One position beyond the voice is held back. With capacity 512 and a voice at 126 the room is
  // 385, so a request for 512 tokens becomes 385; a voice at 511 leaves 0 and throws.
  if (maxTokensPerChunk < 1) {
    throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
  }
  if (voicePosition < 0) {
    throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
  }
  const std::int64_t room = capacity - voicePosition - 1;
  if (room > 0) return std::min(room, maxTokensPerChunk);
  throw PocketTTSError::processingFailed(
      "PocketTTS voice conditioning uses " + std::to_string(voicePosition) + " of " +
      std::to_string(capacity) + " cache positions, leaving too little room for generation");
}

// A snapshot counts as full as its fullest layer, or as cacheSeqLen when it lists no layers.
// Without a snapshot a prompt takes one position more than its length: 125 gives 126, while an
// empty prompt gives 0.
std::int64_t voicePosition(const PocketTtsVoiceData& voice) {
  if (voice.cacheSnapshot) {
    const auto& layers = voice.cacheSnapshot->layers;
    if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
    std::int64_t largest = layers.front().offset;
    for (const auto& layer : layers) largest = std::max(largest, layer.offset);
    return largest;
  }
  return voice.promptLength >= 1 ? voice.promptLength + 1 : 0;
}

// ---- Normalization and preparation ----

std::string normalize(std::string_view text, PocketTtsLanguage language) {
  // Trimming comes first, so that line breaks at the ends vanish instead of turning into a space.
  std::string t = trim(text, [](std::string_view c) { return isSpaceOrLineBreak(c); });
  foundation::replaceOccurrences(t, "\u2018", "'");
  foundation::replaceOccurrences(t, "\u2019", "'");
  foundation::replaceOccurrences(t, "\u201C", "\"");
  foundation::replaceOccurrences(t, "\u201D", "\"");
  // French quotation marks and the no-break spaces set beside them become plain ones, so the later
  // tests for closing quotes and spaces recognize them.
  if (language == PocketTtsLanguage::french24L) {
    foundation::replaceOccurrences(t, "\u00AB", "\"");
    foundation::replaceOccurrences(t, "\u00BB", "\"");
    foundation::replaceOccurrences(t, "\u00A0", " ");
    foundation::replaceOccurrences(t, "\u202F", " ");
  }
  // "\s+" → one space, scalar by scalar as a regular expression sees the text.
  const auto scalars = foundation::unicodeScalars(t);
  std::u32string collapsed;
  collapsed.reserve(scalars.size());
  // Set while inside a run, so only the first whitespace scalar writes a space: "a", newline, tab,
  // "b" becomes "a b".
  bool inRun = false;
  for (char32_t s : scalars) {
    if (foundation::isWhitespace(s)) {
      if (!inRun) collapsed += U' ';
      inRun = true;
    } else {
      collapsed += s;
      inRun = false;
    }
  }
  return foundation::utf8String(collapsed);
}

// Makes sure the text ends in final punctuation, looking past closing quotes, brackets and spaces
// to find the mark that counts. Text made up of nothing but those is returned unchanged.
std::string ensureTerminalPunctuation(std::string_view text) {
  const auto chars = characters(text);
  std::size_t end = chars.size();
  while (end > 0 && (chars[end - 1] == " " || isClosing(chars[end - 1]))) --end;
  if (end == 0) return std::string(text);
  const auto& last = chars[end - 1];
  if (isFinalPunctuation(last)) return std::string(text);
  if (isTrailingClausePunctuation(last)) {
    std::size_t kept = end;
    // A trailing comma or dash is replaced, not followed, by the full stop, and the closers are
    // put back after it: He said "wait," becomes He said "wait."
    while (kept > 0 && (isTrailingClausePunctuation(chars[kept - 1]) || chars[kept - 1] == " ")) {
      --kept;
    }
    // Nothing but clause marks was left, so there is nothing to speak and the result is empty.
    if (kept == 0) return {};
    std::string result = join(chars, 0, kept) + ".";
    for (std::size_t i = kept; i < chars.size(); ++i) {
      if (isClosing(chars[i])) result += chars[i];
    }
    return result;
  }
  // Here the full stop goes after any closers: Say "hi" becomes Say "hi".
  return std::string(text) + ".";
}

// Turns a chunk into the text to tokenize, with the frame count to allow after the end of speech.
// A mid-sentence chunk is only normalized: a capital or a full stop would make the voice treat it
// as a sentence of its own.
PreparedChunk prepareChunkText(std::string_view text, bool isMidSentence,
                               PocketTtsLanguage language) {
  std::string t = normalize(text, language);
  if (!isMidSentence) {
    const auto chars = characters(t);
    if (!chars.empty() && isLetter(chars.front())) {
      // The rest is cut off by the byte size of the first cluster, which may be several bytes
      // long.
      t = foundation::uppercased(chars.front()) + t.substr(chars.front().size());
    }
    t = ensureTerminalPunctuation(t);
  }
  const auto words = splitAtSpaces(t).size();
  // A short sentence gets eight leading spaces and its own tail length: "hello" becomes eight
  // spaces and "Hello." if one word is below the threshold.
  if (!isMidSentence &&
      words < static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold)) {
    return {std::string(8, ' ') + t, PocketTtsConstants::shortTextPadFrames};
  }
  return {std::move(t), PocketTtsConstants::longTextExtraFrames};
}

// ---- Measures and the fit test ----

std::int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
  if (text.empty()) return 0;
  return static_cast<std::int64_t>(tokenizer.encode(text).size());
}

// Half a second per word plus two seconds, at 12.5 frames a second, rounded up: ten words give 7 ×
// 12.5 = 87.5, so 88 frames. Used for planning in fits.
std::int64_t estimatedFrames(std::string_view text) {
  std::int64_t words = 0;
  bool inWord = false;
  for (const auto& c : characters(text)) {
    const bool space = isWhiteSpace(c);
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return static_cast<std::int64_t>(std::ceil((static_cast<double>(words) * 0.5 + 2.0) * 12.5));
}

// The ceiling for generation, at a full second per word plus two seconds, rounded down: ten words
// may take 150 frames where the estimate expects 88. Slow speech therefore has room before it is
// cut off.
std::int64_t maxGenerationFrames(std::string_view text) {
  const auto words = static_cast<double>(splitAtSpaces(text).size());
  return static_cast<std::int64_t>((words + 2.0) * 12.5);
}

// Two conditions: the token limit and, when the voice position is known, room in the cache. With
// 50 tokens, a voice at 126 and 88 estimated frames, 264 positions are needed out of 512. Padding
// and added punctuation count, because the prepared text is measured.
bool fits(std::string_view text, const FitLimits& limits, bool isMidSentence) {
  const auto prepared = prepareChunkText(text, isMidSentence, limits.language).text;
  const auto n = tokenCount(prepared, *limits.tokenizer);
  if (n > limits.maxTokensPerChunk) return false;
  if (!limits.voicePosition) return true;
  return n + *limits.voicePosition + estimatedFrames(prepared) <= limits.capacity;
}

// ---- Splitters ----

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
  const auto chars = characters(text);
  const std::size_t n = chars.size();
  std::vector<std::string> sentences;
  std::string buffer;
  std::size_t skip = 0;
  const auto emit = [&] {
    auto sentence = trimHorizontal(buffer);
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
    buffer.clear();
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Closing marks taken along with the sentence before were already added to its buffer and must
    // not open the next one.
    if (i < skip) continue;
    const auto& c = chars[i];
    buffer += c;
    if (!isSentenceTerminator(c)) continue;
    const bool hasNext = i + 1 < n;
    // In a run such as "?!" or "..." the last mark alone decides, so the run stays in one piece.
    if (hasNext && isSentenceTerminator(chars[i + 1])) continue;
    bool ends = true;
    // A full stop is ambiguous, so the word before it is examined. "Dr." is in the list and "J."
    // is a single capital, so neither ends a sentence; in "3.14" the digit that follows prevents
    // the cut.
    if (c == ".") {
      const auto trimmed = characters(trimHorizontal(buffer));
      // Only the last full stop is removed, so "e.g." is looked up as "e.g".
      const std::string rest = join(trimmed, 0, trimmed.empty() ? 0 : trimmed.size() - 1);
      const auto pieces = splitAtSpaces(rest);
      const std::string word = pieces.empty() ? rest : std::string(pieces.back());
      const auto wordChars = characters(word);
      if (abbreviations(language).count(foundation::lowercased(word)) > 0) {
        ends = false;
      } else if (wordChars.size() == 1 && isUppercase(wordChars.front())) {
        ends = false;
      } else {
        ends = !hasNext || !isLetterOrNumber(chars[i + 1]);
      }
    }
    if (!ends) continue;
    if (hasNext) {
      // Closing quotes and brackets belong to the sentence they close, so they are taken before it
      // is emitted.
      std::size_t j = i + 1;
      while (j < n && isClosing(chars[j])) buffer += chars[j++];
      skip = j;
    }
    emit();
  }
  // Text after the last terminator is still a sentence and would be lost without this call.
  emit();
  return sentences;
}

// Cuts a sentence at its inner punctuation. The flag with each clause tells whether whitespace
// stood before it, so that subdivideSentence can rejoin clauses as written: "Yes, 1,000 men" gives
// "Yes," with false and "1,000 men" with true.
std::vector<std::pair<std::string, bool>> splitClauses(std::string_view text) {
  const auto chars = characters(text);
  const std::size_t n = chars.size();
  std::vector<std::pair<std::string, bool>> clauses;
  std::string buffer;
  // One entry per open bracket, recording whether a space came before it; the matching closer
  // needs this to decide on a cut.
  std::vector<bool> brackets;
  bool previousEndedInSpace = false;
  const auto flush = [&] {
    const auto trimmed = trimHorizontal(buffer);
    if (!trimmed.empty()) {
      const auto bufferChars = characters(buffer);
      const bool spaceBefore = previousEndedInSpace || isWhiteSpace(bufferChars.front());
      clauses.emplace_back(trimmed, spaceBefore);
      previousEndedInSpace = isWhiteSpace(bufferChars.back());
    } else if (!buffer.empty()) {
      // A buffer of blanks makes no clause, but the space is remembered for the clause that
      // follows.
      previousEndedInSpace = true;
    }
    buffer.clear();
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = chars[i];
    const bool prevSpace = i > 0 && chars[i - 1] == " ";
    const bool nextSpace = i + 1 < n && chars[i + 1] == " ";
    if (c == "(" || c == "[") {
      brackets.push_back(prevSpace);
      // Flushing before the bracket is added makes it the start of a new clause. In "f(x)" no
      // space precedes it, so nothing is cut.
      if (prevSpace) flush();
      buffer += c;
      continue;
    }
    buffer += c;
    if (isSpacedDash(c)) {
      if (prevSpace && nextSpace) flush();
    } else if (c == ")" || c == "]") {
      if (!brackets.empty()) {
        const bool spaced = brackets.back();
        brackets.pop_back();
        if (spaced && nextSpace) flush();
      }
    } else if (c == "\u2026") {
      if (nextSpace) flush();
    } else if (isClausePunctuation(c)) {
      // A comma between two digits belongs to the number, as in "1,000".
      const bool numberComma =
          c == "," && i > 0 && isNumber(chars[i - 1]) && i + 1 < n && isNumber(chars[i + 1]);
      if (!numberComma) flush();
    }
  }
  flush();
  return clauses;
}

// The last resort, for a clause too long in one piece. A backward pass finds how few pieces are
// needed, then the cuts are moved to even out the token counts, with a plain forward fill as the
// fallback. A single word cannot be divided and is returned even when it does not fit.
std::vector<std::string> splitWords(std::string_view text, const FitLimits& limits) {
  const auto words = splitAtSpaces(text);
  const std::size_t n = words.size();
  if (n < 2) return {std::string(text)};
  const auto fitsRange = [&](std::size_t begin, std::size_t end) {
    return fits(joinWords(words, begin, end), limits, false);
  };

  // Fewest pieces, filled greedily from the end.
  std::vector<std::size_t> boundaries = {n};
  // Walks from the end and records where each piece starts. Ten words might give boundaries 10, 6,
  // 2, 0: entry k is the earliest start from which k pieces can hold the rest.
  for (std::size_t end = n; end > 0;) {
    // At least one word is taken, fitting or not, so the loop advances on every turn.
    std::size_t next = end - 1;
    if (end >= 2) {
      for (std::size_t start = end - 2;; --start) {
        if (!fitsRange(start, end)) break;
        next = start;
        // The index is unsigned, so stepping below 0 would wrap around.
        if (start == 0) break;
      }
    }
    boundaries.push_back(next);
    end = next;
  }
  const std::size_t pieces = boundaries.size() - 1;
  if (pieces == 1) return {std::string(text)};

  // Balanced cuts by token counts.
  std::vector<std::int64_t> prefix(n + 1, 0);
  // Words are counted separately, which only approximates the count of the joined text; that
  // serves for balancing, and fitsRange decides on validity.
  for (std::size_t i = 0; i < n; ++i)
    prefix[i + 1] = prefix[i] + tokenCount(words[i], *limits.tokenizer);
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < pieces; ++i) {
    const std::size_t remaining = pieces - i - 1;
    // The cut may not come so early that the rest needs more pieces than remain. In the example
    // above, the first of three cuts has two pieces to follow and cannot lie before word 2; the
    // upper bound leaves one word for each later piece.
    const std::size_t lower = std::max(start + 1, boundaries[remaining]);
    const std::size_t upper = n - remaining;
    // The target is recomputed from what is left: 30 tokens for 3 pieces aim at 10, and if the
    // first takes 12 the next aims at 9.
    const double target =
        static_cast<double>(prefix[n] - prefix[start]) / static_cast<double>(pieces - i);
    const auto distance = [&](std::size_t d) {
      return std::abs(static_cast<double>(prefix[d] - prefix[start]) - target);
    };
    // First moves right while that comes nearer to the target, then back until the piece fits,
    // though not below the lower bound.
    std::size_t d = lower;
    while (d < upper && distance(d + 1) < distance(d)) ++d;
    while (d > lower && !fitsRange(start, d)) --d;
    ends.push_back(d);
    start = d;
  }
  ends.push_back(n);

  // Every piece of several words must fit; otherwise cut greedily from the front.
  bool valid = true;
  for (std::size_t k = 0, begin = 0; k < ends.size(); begin = ends[k++]) {
    if (ends[k] - begin > 1 && !fitsRange(begin, ends[k])) {
      valid = false;
      break;
    }
  }
  // Balancing can leave a later piece too long. The forward fill may need more pieces, but keeps
  // pieces of several words within the limits.
  if (!valid) {
    ends.clear();
    for (std::size_t begin = 0; begin < n;) {
      std::size_t end = begin + 1;
      while (end < n && fitsRange(begin, end + 1)) ++end;
      ends.push_back(end);
      begin = end;
    }
  }

  std::vector<std::vector<std::string_view>> pieceWords;
  for (std::size_t k = 0, begin = 0; k < ends.size(); begin = ends[k++]) {
    pieceWords.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(begin),
                            words.begin() + static_cast<std::ptrdiff_t>(ends[k]));
  }
  const auto textOf = [](const std::vector<std::string_view>& list) {
    return joinWords(list, 0, list.size());
  };

  // A lone last word takes the previous piece's last word when both still fit.
  if (pieceWords.size() >= 2 && pieceWords.back().size() == 1 &&
      pieceWords[pieceWords.size() - 2].size() >= 2) {
    // Tried on copies, so the pieces stay as they were if either new one does not fit: "a b c" and
    // "d" become "a b" and "c d". The previous piece needs two words, or it would end up empty.
    auto previous = pieceWords[pieceWords.size() - 2];
    auto last = pieceWords.back();
    last.insert(last.begin(), previous.back());
    previous.pop_back();
    if (fits(textOf(previous), limits, false) && fits(textOf(last), limits, false)) {
      pieceWords[pieceWords.size() - 2] = std::move(previous);
      pieceWords.back() = std::move(last);
    }
  }
  std::vector<std::string> result;
  for (const auto& list : pieceWords) result.push_back(textOf(list));
  return result;
}

// Packs clauses into as few pieces as greedy filling allows, starting a new piece when the next
// clause no longer fits. The pieces keep the order of the text.
std::vector<std::string> subdivideSentence(std::string_view sentence, const FitLimits& limits) {
  std::string current;
  std::vector<std::string> result;
  for (const auto& [clause, spaceBefore] : splitClauses(sentence)) {
    const std::string candidate =
        current.empty() ? clause : current + (spaceBefore ? " " : "") + clause;
    if (fits(candidate, limits, false)) {
      current = candidate;
      continue;
    }
    if (!current.empty()) result.push_back(current);
    if (fits(clause, limits, false)) {
      current = clause;
    } else {
      // The current piece was stored just above, so the order holds. Word pieces go straight to
      // the result and the next clause starts afresh.
      for (auto& piece : splitWords(clause, limits)) result.push_back(std::move(piece));
      current.clear();
    }
  }
  if (!current.empty()) result.push_back(current);
  // The caller can count on at least one piece, even when no clause was found.
  if (result.empty()) result.emplace_back(sentence);
  return result;
}

// Returns at least one chunk, in text order. maxTokensPerChunk and the cache are hard limits
// checked by fits; the preferred size only decides when to stop grouping, so a single sentence may
// exceed it.
std::vector<TextChunk> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                 std::int64_t maxTokensPerChunk,
                                 std::optional<std::int64_t> preferredTokensPerChunk,
                                 std::optional<std::int64_t> voicePosition,
                                 PocketTtsLanguage language, std::int64_t capacity) {
  const FitLimits limits{&tokenizer, maxTokensPerChunk, voicePosition, language, capacity};
  const std::string t = normalize(text, language);
  const std::int64_t preferred = preferredTokensPerChunk
                                     ? std::min(maxTokensPerChunk, *preferredTokensPerChunk)
                                     : maxTokensPerChunk;
  if (tokenCount(t, tokenizer) <= preferred && fits(t, limits, false)) return {{t, false}};

  std::vector<TextChunk> pieces;
  for (const auto& sentence : splitSentences(t, language)) {
    if (fits(sentence, limits, false)) {
      pieces.push_back({sentence, false});
      continue;
    }
    bool first = true;
    for (auto& piece : subdivideSentence(sentence, limits)) {
      // The first piece of a divided sentence is prepared like a sentence start; the later ones
      // are marked so that they are left as written.
      pieces.push_back({std::move(piece), !first});
      first = false;
    }
  }
  if (pieces.empty()) return {{t, false}};

  std::vector<TextChunk> chunks;
  TextChunk current = std::move(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto& next = pieces[i];
    // Pieces with different flags need different preparation and are not joined. With a preferred
    // size of 50, pieces of about 20, 20 and 30 tokens become two chunks, since the third would
    // bring the first to about 70.
    if (next.isMidSentence == current.isMidSentence) {
      std::string candidate = current.text + " " + next.text;
      if (tokenCount(candidate, tokenizer) <= preferred &&
          fits(candidate, limits, current.isMidSentence)) {
        current.text = std::move(candidate);
        continue;
      }
    }
    chunks.push_back(std::move(current));
    current = std::move(next);
  }
  chunks.push_back(std::move(current));
  return chunks;
}

// ---- Model inputs ----

std::vector<std::vector<float>> tokenEmbeddings(std::span<const std::int64_t> ids,
                                                const PocketTtsConstantsBundle& constants) {
  constexpr std::size_t width = PocketTtsConstants::embeddingDim;
  const auto rows = static_cast<std::int64_t>(constants.textEmbedTable.size() / width);
  // Without this check the clamp below would get an upper bound of -1 under its lower bound of 0,
  // which std::clamp does not allow. An empty id list is fine and gives an empty result.
  if (rows < 1 && !ids.empty()) {
    throw PocketTTSError::processingFailed("PocketTTS text embedding table holds no rows");
  }
  std::vector<std::vector<float>> result;
  result.reserve(ids.size());
  for (const auto id : ids) {
    if (id < 0 || id >= rows) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " +
                       std::to_string(rows) + "), clamping");
    }
    // The table is stored row after row, so a row starts at its index times the width. In a table
    // of 4000 rows, id 5000 reads row 3999 and id -3 reads row 0.
    const auto row = static_cast<std::size_t>(std::clamp<std::int64_t>(id, 0, rows - 1));
    const auto begin = constants.textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * width);
    result.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
  }
  return result;
}

namespace {

// Copies exactly 32 values whatever the shape says, so the shape must hold that many elements;
// surplus input is ignored and too little throws before anything is allocated.
std::shared_ptr<coreml::MLMultiArray> floatArray(std::vector<std::int64_t> shape,
                                                 std::span<const float> values) {
  constexpr std::size_t count = PocketTtsConstants::latentDim;
  if (values.size() < count) {
    throw PocketTTSError::processingFailed("PocketTTS latent input needs 32 values, got " +
                                           std::to_string(values.size()));
  }
  auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
  std::memcpy(array->dataPointer(), values.data(), count * sizeof(float));
  return array;
}

}  // namespace

// Input for one flow-LM step: the latent of the previous frame, or the beginning-of-speech
// embedding at the start of a chunk.
std::shared_ptr<coreml::MLMultiArray> latentSequenceArray(std::span<const float> values) {
  return floatArray({1, 1, PocketTtsConstants::latentDim}, values);
}

std::shared_ptr<coreml::MLMultiArray> nanSequenceArray() {
  std::array<float, PocketTtsConstants::latentDim> nans{};
  // The bit pattern of a quiet NaN, copied bytewise so that the model receives these exact bits.
  const std::uint32_t bits = 0x7FC00000u;
  for (auto& value : nans) std::memcpy(&value, &bits, sizeof(value));
  return floatArray({1, 1, PocketTtsConstants::latentDim}, nans);
}

// Same values as a rank-one array, the shape used for the separate embedding input that
// accompanies the sequence on each step.
std::shared_ptr<coreml::MLMultiArray> bosEmbeddingArray(std::span<const float> values) {
  return floatArray({PocketTtsConstants::latentDim}, values);
}

}  // namespace drovan::PocketTtsSynthesizer
