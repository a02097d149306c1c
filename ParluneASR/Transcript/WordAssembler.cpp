/*
 * Joins a recogniser's timed tokens into words in one pass, with ICU cutting each token into
 * user-visible characters. A token either just records a pending break, is glued to the last word
 * as punctuation, or adds text by one of two routes: as a whole, or character by character for
 * "ja", "zh" and "yue". The pending break carries over from one token to the next, so the result
 * depends on the tokens coming in time order.
 */
#include "Transcript/WordAssembler.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

namespace parlune {
namespace {

// Splits UTF-8 text into extended grapheme clusters.
std::vector<std::string> graphemes(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the whole text comes back as one piece, so the callers' tests on
  // single characters then see all of it at once.
  if (U_FAILURE(status)) {
    out.push_back(text);
    return out;
  }
  // The iterator keeps a reference to `u`, which must stay alive and unchanged meanwhile. Its
  // offsets count UTF-16 units, so the pieces are cut from `u` and not from the UTF-8 text.
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string piece;
    u.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

bool isPunctuationOrSymbol(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool hasContent(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    if (!isPunctuationOrSymbol(c)) return true;
    // A character outside the basic plane takes two UTF-16 units; a step of one would land in its
    // middle.
    i += U16_LENGTH(c);
  }
  return false;
}

bool isAsciiLetter(const std::string& ch) {
  return ch.size() == 1 && ((ch[0] >= 'A' && ch[0] <= 'Z') || (ch[0] >= 'a' && ch[0] <= 'z'));
}

bool isBreakCharacter(const std::string& ch) {
  static const char* const kBreaks[] = {",",      ".",      "!",      "?",      ";",
                                        ":",      "\u2026", "\u3002", "\u3001", "\uFF0C",
                                        "\uFF01", "\uFF1F", "\uFF1B", "\uFF1A"};
  for (const char* b : kBreaks) {
    if (ch == b) return true;
  }
  return false;
}

bool endsWithAsciiLetter(const std::string& text) {
  auto chars = graphemes(text);
  return !chars.empty() && isAsciiLetter(chars.back());
}

}  // namespace

std::int64_t secondsToMilliseconds(double seconds) {
  return static_cast<std::int64_t>(std::round(seconds * 1000.0));
}

std::vector<TimedWord> assembleWords(const std::vector<TextToken>& tokens,
                                     const std::string& language, const std::string& spaceMarker) {
  const bool perCharacter = language == "ja" || language == "zh" || language == "yue";
  std::vector<TimedWord> words;
  bool pendingSpace = false;

  for (const auto& token : tokens) {
    auto chars = graphemes(token.text);
    const bool startsWithMarker = !chars.empty() && chars.front() == spaceMarker;
    std::size_t first = 0;
    while (first < chars.size() && (chars[first] == spaceMarker || chars[first] == " ")) ++first;
    // This also holds for an empty token, which therefore records a break too.
    if (first == chars.size()) {
      pendingSpace = true;
      continue;
    }
    std::string trimmed;
    for (std::size_t i = first; i < chars.size(); ++i) trimmed += chars[i];

    const std::int64_t startMs = secondsToMilliseconds(token.start);
    const std::int64_t endMs = secondsToMilliseconds(token.end);

    // Punctuation joins the last word even if its token starts with the marker. With no word yet,
    // it falls through and starts one.
    if (!hasContent(trimmed) && !words.empty()) {
      auto& last = words.back();
      last.text += trimmed;
      last.end = std::max(last.end, endMs);
      // A comma makes the next token a new word, an apostrophe does not: "don", "'", "t" become
      // "don't".
      pendingSpace = perCharacter ? false : isBreakCharacter(chars.back());
      continue;
    }

    if (!perCharacter) {
      if (startsWithMarker || pendingSpace || words.empty()) {
        words.push_back({trimmed, startMs, endMs, !words.empty()});
      } else {
        auto& last = words.back();
        last.text += trimmed;
        last.end = std::max(last.end, endMs);
      }
      pendingSpace = false;
      continue;
    }

    // The break applies to the token's first character only, and all its characters share the
    // token's times. An unmarked "你OK" as first token gives "你" and "OK": "O" starts a word
    // because "你" is no Latin letter, then "K" joins it.
    bool boundary = startsWithMarker || pendingSpace;
    for (std::size_t i = first; i < chars.size(); ++i) {
      const std::string& c = chars[i];
      if (isAsciiLetter(c)) {
        if (boundary) {
          words.push_back({c, startMs, endMs, !words.empty()});
        } else if (!words.empty() && endsWithAsciiLetter(words.back().text)) {
          words.back().text += c;
          words.back().end = endMs;
        } else {
          words.push_back({c, startMs, endMs, false});
        }
      } else {
        words.push_back({c, startMs, endMs, false});
      }
      boundary = false;
    }
    pendingSpace = false;
  }
  return words;
}

}  // namespace parlune
