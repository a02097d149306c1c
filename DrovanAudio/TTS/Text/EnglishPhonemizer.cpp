/*
 * Turns English text into a phoneme string, and can rewrite the symbols of such a string.
 * phonemize() trims and normalizes the text, splits it into tokens and hands the words to
 * phonemizeWord(), which tries its sources in order and calls itself for the pieces of a compound
 * and the base of a possessive. The tables are read and not changed, so they must be filled before
 * the call. remapPhonemeSymbols() is a separate step that phonemize() does not run, whatever the
 * british flag says; the flag affects just the possessive ending.
 */
#include "TTS/Text/EnglishPhonemizer.h"

#include <algorithm>
#include <array>

#include "Shared/Logging/AppLogger.h"
#include "TTS/Shared/TTSError.h"
#include "TTS/Text/EnglishTextNormalizer.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

// Built at first use, so it does not depend on the order in which static objects are initialized.
const AppLogger& logger() {
  static const AppLogger instance(EnglishPhonemizer::logCategory);
  return instance;
}

// Tab to carriage return and U+0085 are control characters, not separators by category, so they
// are tested by value.
bool isTrimmed(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  switch (foundation::generalCategory(c)) {
    case foundation::GeneralCategory::spaceSeparator:
    case foundation::GeneralCategory::lineSeparator:
    case foundation::GeneralCategory::paragraphSeparator:
      return true;
    default:
      return false;
  }
}

std::string trim(std::string_view text) {
  auto scalars = foundation::unicodeScalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && isTrimmed(scalars[begin])) ++begin;
  while (end > begin && isTrimmed(scalars[end - 1])) --end;
  return foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator = {}) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// The size test comes first because the subtraction would wrap for a text shorter than the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isWordCharacter(const std::string& character) {
  return TextCharacters::isLetter(character) || TextCharacters::isNumber(character);
}

// The word without its last `count` characters.
std::string dropLastCharacters(const std::string& word, std::size_t count) {
  // Counts grapheme clusters, not bytes, so a letter with its combining marks goes as one; a count
  // beyond the length gives an empty word.
  auto characters = foundation::graphemeClusters(word);
  characters.resize(characters.size() > count ? characters.size() - count : 0);
  return joined(characters);
}

std::string lastCharacter(std::string_view text) {
  auto characters = foundation::graphemeClusters(text);
  return characters.empty() ? std::string() : characters.back();
}

}  // namespace

std::string EnglishPhonemizer::normalizeApostrophes(std::string_view text) {
  static constexpr std::array<std::string_view, 3> variants = {"\u2019", "\u2018", "\u02BC"};
  std::string out(text);
  for (auto variant : variants) {
    // The inserted apostrophe is one byte long, whatever the length of the variant it replaces, so
    // the search goes on right after it at at + 1.
    for (auto at = out.find(variant); at != std::string::npos; at = out.find(variant, at + 1)) {
      out.replace(at, variant.size(), "'");
    }
  }
  return out;
}

// Splits into words and single marks and drops white space: "don't stop." gives "don't", "stop"
// and ".". Apostrophes must already be the plain "'", as no other form is recognized here. Hyphens
// stay in the word for phonemizeWord() to judge, and a hyphen standing alone becomes a token of
// its own.
std::vector<std::string> EnglishPhonemizer::tokenize(std::string_view text) {
  static const std::unordered_set<std::string> leading = {"'cause", "'em",   "'til",
                                                          "'tis",   "'twas", "'twere"};
  const auto characters = foundation::graphemeClusters(text);
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    // The moved-from string is in an unspecified state, so it is cleared before it is used again.
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const auto& c = characters[i];
    if (TextCharacters::isWhitespace(c)) {
      flush();
    } else if (isWordCharacter(c) || c == "-") {
      current += c;
    } else if (c == "'") {
      // Inside a word the apostrophe stays only when a letter or number follows: "don't" is one
      // token, while "dogs' tail" gives "dogs", "'" and "tail".
      if (!current.empty()) {
        if (i + 1 < characters.size() && isWordCharacter(characters[i + 1])) {
          current += c;
        } else {
          flush();
          tokens.push_back(c);
        }
      } else {
        // At the start of a word the whole run of letters that follows decides: "'Em" keeps its
        // apostrophe because "'em" is listed, while "'emma" gives a separate "'" and then "emma".
        // The run is only looked at; the loop adds its letters afterwards.
        std::string run;
        for (auto j = i + 1; j < characters.size() && TextCharacters::isLetter(characters[j]);
             ++j) {
          run += characters[j];
        }
        if (!run.empty() && leading.contains("'" + foundation::lowercased(run))) {
          current += c;
        } else {
          tokens.push_back(c);
        }
      }
    } else {
      flush();
      tokens.push_back(c);
    }
  }
  flush();
  return tokens;
}

// Lowercases and drops all but letters, marks, decimal digits and apostrophes, so "Well-Known"
// becomes "wellknown". A token such as "--" gives an empty key.
std::string EnglishPhonemizer::lookupKey(std::string_view word) {
  std::u32string kept;
  for (char32_t c : foundation::unicodeScalars(foundation::lowercased(word))) {
    const auto category = foundation::generalCategory(c);
    if (foundation::isLetter(c) || foundation::isMark(c) ||
        category == foundation::GeneralCategory::decimalNumber || c == U'\'') {
      kept += c;
    }
  }
  return foundation::utf8String(kept);
}

// Tries the exact form before looser ones, and the case-sensitive table before the lower-case one,
// so that "US" and "us" can have different entries.
std::optional<std::string> EnglishPhonemizer::lookupLexicon(const std::string& word) const {
  auto found = [](const Table& table, const std::string& key) -> const Pieces* {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
  };
  const Pieces* entry = nullptr;
  if (!caseSensitiveWordToPhonemes.empty()) {
    entry = found(caseSensitiveWordToPhonemes, word);
    if (!entry) entry = found(caseSensitiveWordToPhonemes, lookupKey(word));
  }
  if (!entry) {
    entry = found(wordToPhonemes, foundation::lowercased(word));
    if (!entry) entry = found(wordToPhonemes, lookupKey(word));
  }
  // The first entry found decides, even when it has no pieces: an empty one in the case-sensitive
  // table hides a filled one in the other.
  if (!entry || entry->empty()) return std::nullopt;
  return joined(*entry);
}

// All or nothing: one character without an entry gives no result, so a word is not read with
// letters missing. The names are looked up as written, so "AI" needs entries for "A" and "I".
std::optional<std::string> EnglishPhonemizer::spellLetterNames(const std::string& word) const {
  if (caseSensitiveWordToPhonemes.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& character : foundation::graphemeClusters(word)) {
    auto it = caseSensitiveWordToPhonemes.find(character);
    if (it == caseSensitiveWordToPhonemes.end() || it->second.empty()) return std::nullopt;
    names.push_back(joined(it->second));
  }
  return joined(names, " ");
}

// Chooses the ending by the last sound, not the spelling: a pronunciation ending in "t" takes "s",
// one ending in "g" takes "z", and a sibilant gets a vowel before the z. The affricates in the set
// are single symbols, so the last character is enough to tell. An empty pronunciation falls to
// "z".
std::string EnglishPhonemizer::possessiveSuffix(std::string_view pronunciation) const {
  static const std::unordered_set<std::string> voiceless = {"p", "t", "k", "f", "\u03B8"};
  static const std::unordered_set<std::string> sibilant = {"s",      "z",      "\u0283",
                                                           "\u0292", "\u02A7", "\u02A4"};
  const auto last = lastCharacter(pronunciation);
  if (voiceless.contains(last)) return "s";
  if (sibilant.contains(last)) return british ? "\u026Az" : "\u1D7Bz";
  return "z";
}

// The first step that succeeds returns, so moving a step changes which pronunciation wins. Steps
// that find nothing fall through to the next.
std::optional<std::string> EnglishPhonemizer::phonemizeWord(const std::string& word,
                                                            bool allowFallback,
                                                            const WordFallback& fallback) const {
  const auto key = lookupKey(word);
  // 1. The application's own pronunciations.
  if (auto it = customLexicon.find(word); it != customLexicon.end()) return it->second;
  if (auto it = customLexicon.find(key); it != customLexicon.end()) return it->second;
  // 2. Words read by their letter names whatever the lexicon says.
  if (letterNameOverrideWords().contains(word)) {
    // The match is exact, so the pronoun "us" does not come here and is left to the lexicon.
    if (auto spelled = spellLetterNames(word)) return spelled;
    logger().warning("Letter-name override '" + word +
                     "' unspellable (missing per-letter lexicon entries); falling back to the "
                     "bundled pronunciation");
  }
  // 3. The lexicon.
  if (auto found = lookupLexicon(word)) return found;
  // 4. Abbreviations.
  if (isAllCapsAcronym(word)) {
    // Comes after the lexicon, so an all-capital word listed there keeps its own reading and only
    // unlisted ones are spelled out.
    if (auto spelled = spellLetterNames(word)) return spelled;
  }
  const bool hyphenated = word.find('-') != std::string::npos;
  const bool possessive = endsWith(foundation::lowercased(word), "'s");
  // 5. Hyphenated possessive, from the lexicons only.
  if (hyphenated && possessive) {
    // Removes the apostrophe and the s. The base is looked up whole, so an entry for
    // "mother-in-law" also serves "mother-in-law's"; without one, step 6 splits at the hyphens and
    // "law's" gets its ending by itself.
    const auto base = dropLastCharacters(word, 2);
    if (!base.empty() && !endsWith(base, "'")) {
      std::optional<std::string> pronunciation;
      if (auto it = customLexicon.find(base); it != customLexicon.end()) {
        pronunciation = it->second;
      } else if (auto it2 = customLexicon.find(lookupKey(base)); it2 != customLexicon.end()) {
        pronunciation = it2->second;
      } else {
        pronunciation = lookupLexicon(base);
      }
      if (pronunciation && !pronunciation->empty()) {
        return *pronunciation + possessiveSuffix(*pronunciation);
      }
    }
  }
  // 6. Hyphenated compound: every piece must resolve.
  if (hyphenated) {
    std::vector<std::string> pieces;
    std::string piece;
    // The added hyphen closes the last piece. Empty pieces are skipped, so leading, trailing and
    // doubled hyphens do no harm: "-well--known" gives "well" and "known".
    for (char c : word + "-") {
      if (c == '-') {
        if (!piece.empty()) pieces.push_back(std::move(piece));
        piece.clear();
      } else {
        piece += c;
      }
    }
    // A single piece, as from "well-", is no compound and goes on to the later steps. Pieces hold
    // no hyphen, so the call below cannot split them again.
    if (pieces.size() >= 2) {
      std::vector<std::string> spoken;
      bool complete = true;
      for (const auto& part : pieces) {
        auto result = phonemizeWord(part, allowFallback, fallback);
        if (!result || result->empty()) {
          // One unresolved piece discards the others, and the word goes on as a whole.
          complete = false;
          break;
        }
        spoken.push_back(std::move(*result));
      }
      if (complete) return joined(spoken, " ");
    }
  }
  // 7. Possessive of a word the lexicons know.
  if (possessive && foundation::graphemeCount(word) > 2) {
    // The length test above keeps a bare "'s" from giving an empty base.
    const auto base = dropLastCharacters(word, 2);
    if (!endsWith(base, "'")) {
      // The fallback is switched off for the base: when the lexicons don't know it, the model gets
      // the key of the full word, with its ending, in step 8 instead of the base alone.
      if (auto pronunciation = phonemizeWord(base, false, fallback);
          pronunciation && !pronunciation->empty()) {
        return *pronunciation + possessiveSuffix(*pronunciation);
      }
    }
  }
  // 8. The neural fallback.
  if (allowFallback && !key.empty() && fallback) {
    std::optional<Pieces> pieces;
    try {
      pieces = fallback(key);
    } catch (const std::exception& error) {
      const auto* described = dynamic_cast<const platform::Error*>(&error);
      logger().warning("G2P failed on word '" + key +
                       "': " + (described ? described->description() : error.what()));
      // A bare throw passes on the original object with its own type, where throwing error would
      // copy just the std::exception part.
      throw;
    }
    // No pieces counts the same as no answer: the word is skipped and the rest of the text is
    // still spoken.
    if (!pieces || pieces->empty()) {
      logger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
      return std::nullopt;
    }
    return joined(*pieces);
  }
  // Reached when the fallback is not allowed or not set, or when the key is empty, as for "--".
  return std::nullopt;
}

std::string EnglishPhonemizer::phonemize(std::string_view text,
                                         const WordFallback& fallback) const {
  const auto trimmed = trim(text);
  if (trimmed.empty()) throw TTSError::processingFailed("(empty input)");
  // Tokenizing comes last because it tests for the plain apostrophe and the tables are compared in
  // NFC.
  const auto tokens = tokenize(normalizeApostrophes(foundation::nfc(trimmed)));
  std::vector<std::string> parts;
  for (const auto& token : tokens) {
    // A token of several characters counts as a word; a single one must be a letter or number, so
    // a lone "-" is treated as punctuation.
    const bool word = foundation::graphemeCount(token) > 1 || isWordCharacter(token);
    if (word) {
      if (auto spoken = phonemizeWord(token, true, fallback)) parts.push_back(std::move(*spoken));
    } else if (allowedPunctuation.contains(token)) {
      // A mark before any spoken word becomes a part of its own, so a space follows it. Later
      // marks join the part before them, and marks that are not allowed are dropped.
      if (parts.empty()) {
        parts.push_back(token);
      } else {
        parts.back() += token;
      }
    }
  }
  auto result = joined(parts, " ");
  if (result.empty()) {
    throw TTSError::processingFailed("produced no phonemes for input '" + trimmed + "'");
  }
  return result;
}

std::string EnglishPhonemizer::remapPhonemeSymbols(std::string_view phonemes) {
  // Pass 1: single symbols.
  std::u32string first;
  for (char32_t c : foundation::unicodeScalars(phonemes)) {
    switch (c) {
      case U'O':
        c = U'Q';
        break;
      case U'\u1D7B':
        c = U'\u026A';
        break;
      case U'\u027E':
      case U'T':
      case U'\u0294':
        c = U't';
        break;
      default:
        break;
    }
    first += c;
  }
  // Pass 2: a non-prevocalic r after a vowel.
  static const std::u32string vowels =
      U"AIOQWYa\u00E6eiou\u0251\u0252\u0254\u0259\u025B\u025C"
      U"\u026A\u028A\u028C\u1D4A\u1D7B\u02D0";
  std::u32string second;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const char32_t c = first[i];
    if (c != U'\u0279') {
      second += c;
      continue;
    }
    std::size_t next = i + 1;
    while (next < first.size() && (first[next] == U'\u02C8' || first[next] == U'\u02CC')) ++next;
    // A space is not a vowel, so an r at the end of a word is rewritten even when the next word
    // begins with one.
    if (next < first.size() && vowels.find(first[next]) != std::u32string::npos) {
      second += c;
      continue;
    }
    // Read from the output, so it is the symbol actually written before the r. The 0 for an r at
    // the very start matches no case below, and the r is kept, as it is after a consonant.
    const char32_t previous = second.empty() ? 0 : second.back();
    if (previous == U'\u025C' || previous == U'\u0251' || previous == U'\u0254' ||
        previous == U'\u025B') {
      second += U'\u02D0';
    } else if (previous == U'\u026A' || previous == U'\u028A' || previous == U'I' ||
               previous == U'W') {
      second += U'\u0259';
    } else if (previous == U'\u0259') {
      // left out
    } else {
      second += c;
    }
  }
  // Pass 3: vowel qualities.
  std::u32string third;
  for (std::size_t i = 0; i < second.size(); ++i) {
    char32_t c = second[i];
    if (c == U'\u00E6') {
      c = U'a';
    } else if (c == U'\u0251' && !(i + 1 < second.size() && second[i + 1] == U'\u02D0')) {
      c = U'\u0252';
    }
    third += c;
  }
  return foundation::utf8String(third);
}

}  // namespace drovan
