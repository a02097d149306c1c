/*
 * Turns English text into one IPA string by asking a chain of sources about each token, from the
 * most specific to the most general, and keeping the token's own characters when none answers.
 * Text and table keys are both brought to NFC, because the lookups compare bytes. The tables are
 * filled at construction and then read by const methods; the neural model is asked last.
 */
#include "TTS/G2P/EnglishIpaPhonemizer.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "Shared/ModelHub/DownloadError.h"
#include "TTS/G2P/G2PModel.h"
#include "TTS/Shared/TTSError.h"
#include "TTS/Text/EnglishTextNormalizer.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/Unicode.h"
#include "platform/Error.h"

namespace drovan {

namespace {

std::string joined(const std::vector<std::string>& pieces, std::string_view separator = {}) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// Expects a composed character, since the marks are composed too. The list is built once, on the
// first call, and only read afterwards.
bool isPunctuationCharacter(const std::string& character) {
  static const auto marks = [] {
    std::vector<std::string> list;
    for (auto& c : foundation::graphemeClusters(EnglishIpaPhonemizer::punctuation))
      list.push_back(foundation::nfc(c));
    return list;
  }();
  for (const auto& mark : marks)
    if (mark == character) return true;
  return false;
}

// True for an empty token as well, which is why phonemize skips those first. A lone "-" or "'" is
// not in the punctuation list and goes on as a word.
bool allPunctuation(const std::string& token) {
  for (const auto& character : foundation::graphemeClusters(token))
    if (!isPunctuationCharacter(character)) return false;
  return true;
}

// Counts grapheme clusters rather than bytes, so the excerpt in an error message is never cut
// inside a character.
std::string firstCharacters(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t n = 0;
  for (const auto& character : foundation::graphemeClusters(text)) {
    if (n++ == count) break;
    out += character;
  }
  return out;
}

// Plain ASCII is the same in NFC, so the usual key is spared a normalization.
bool isComposed(const std::string& key) {
  const bool ascii = std::all_of(key.begin(), key.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii || foundation::nfc(key) == key;
}

// The text is looked up in its composed form (NFC): a key written decomposed would never
// match, and two spellings of one word must be one entry. A key already composed wins over a
// decomposed spelling of it; among decomposed spellings the first in byte order.
EnglishIpaPhonemizer::Table composedKeys(EnglishIpaPhonemizer::Table table) {
  EnglishIpaPhonemizer::Table composed;
  composed.reserve(table.size());
  std::vector<std::pair<std::string, EnglishIpaPhonemizer::Pieces>> decomposed;
  for (auto& [key, pieces] : table) {
    if (isComposed(key)) {
      composed.insert_or_assign(key, std::move(pieces));
    } else {
      decomposed.emplace_back(key, std::move(pieces));
    }
  }
  // An unordered map has no fixed iteration order; without the sort, the winner among several
  // decomposed spellings could change between runs.
  std::sort(decomposed.begin(), decomposed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, pieces] : decomposed)
    composed.try_emplace(foundation::nfc(key), std::move(pieces));
  return composed;
}

}  // namespace

// G2PModel::shared() loads no files here; that waits until a word first reaches the model.
EnglishIpaPhonemizer::EnglishIpaPhonemizer(Table words, Table caseSensitive)
    : EnglishIpaPhonemizer(std::move(words), std::move(caseSensitive), G2PModel::shared()) {}

EnglishIpaPhonemizer::EnglishIpaPhonemizer(Table words, Table caseSensitive,
                                           std::shared_ptr<G2PModel> model, std::string category)
    : logger(std::move(category)),
      wordToPhonemes(composedKeys(std::move(words))),
      caseSensitiveWordToPhonemes(composedKeys(std::move(caseSensitive))),
      g2p(std::move(model)) {}

// Works on grapheme clusters, so a letter stays with its combining marks. "Well-known, yes" gives
// "Well-known", "," and "yes".
std::vector<std::string> EnglishIpaPhonemizer::splitTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is emptied before the next word is
    // gathered.
    word.clear();
  };
  for (auto& character : foundation::graphemeClusters(text)) {
    if (TextCharacters::isWhitespace(character)) {
      flush();
    } else if (TextCharacters::isLetter(character) || TextCharacters::isNumber(character) ||
               character == "'" || character == "-") {
      word += character;
    } else {
      flush();
      tokens.push_back(std::move(character));
    }
  }
  // The last word has no separator after it to push it out.
  flush();
  return tokens;
}

// Drops what is not part of the spelling, hyphens included: "Well-Known" becomes "wellknown". A
// word made only of hyphens gives an empty key.
std::string EnglishIpaPhonemizer::normalizedLexiconKey(std::string_view word) {
  std::u32string kept;
  for (char32_t c : foundation::unicodeScalars(foundation::lowercased(word))) {
    const bool digit = foundation::generalCategory(c) == foundation::GeneralCategory::decimalNumber;
    if (c == U'\'' || digit || foundation::isLetter(c) || foundation::isMark(c)) kept += c;
  }
  return foundation::utf8String(kept);
}

// Tries the word as written, then its normalized key in the case-sensitive table, then that key in
// the lower-case table. The first hit ends the search even if its pieces are empty; phonemize
// treats such an entry as a miss and moves on to its next source.
std::optional<EnglishIpaPhonemizer::Pieces> EnglishIpaPhonemizer::lookupLexicon(
    const std::string& word) const {
  if (auto exact = caseSensitiveWordToPhonemes.find(word);
      exact != caseSensitiveWordToPhonemes.end())
    return exact->second;
  const auto key = normalizedLexiconKey(word);
  if (key.empty()) return std::nullopt;
  if (auto found = caseSensitiveWordToPhonemes.find(key);
      found != caseSensitiveWordToPhonemes.end())
    return found->second;
  if (auto found = wordToPhonemes.find(key); found != wordToPhonemes.end()) return found->second;
  return std::nullopt;
}

// All or nothing: one character without a usable entry rejects the whole word, so a half-spelled
// word never gets out. Characters are looked up in the case they have. If the entries for "A" and
// "I" were "ˈA" and "ˈI", "AI" would give "ˈeɪ ˈaɪ".
std::optional<std::string> EnglishIpaPhonemizer::spellLetters(const std::string& word) const {
  std::vector<std::string> letters;
  for (const auto& character : foundation::graphemeClusters(word)) {
    auto found = caseSensitiveWordToPhonemes.find(character);
    if (found == caseSensitiveWordToPhonemes.end() || found->second.empty()) return std::nullopt;
    letters.push_back(expandMisakiDiphthongs(joined(found->second)));
  }
  if (letters.empty()) return std::nullopt;
  return joined(letters, " ");
}

// Rewrites single capitals and copies everything else: "hˈW" becomes "hˈaʊ". The result holds none
// of the five capitals, so a second pass would change nothing.
std::string EnglishIpaPhonemizer::expandMisakiDiphthongs(std::string_view phonemes) {
  std::string out;
  out.reserve(phonemes.size() + 8);
  for (const auto& character : foundation::graphemeClusters(phonemes)) {
    if (character == "A") {
      out += "e\u026A";
    } else if (character == "I") {
      out += "a\u026A";
    } else if (character == "O") {
      out += "o\u028A";
    } else if (character == "W") {
      out += "a\u028A";
    } else if (character == "Y") {
      out += "\u0254\u026A";
    } else {
      out += character;
    }
  }
  return out;
}

std::string EnglishIpaPhonemizer::phonemize(std::string_view text) const {
  const auto trimmed = TextCharacters::trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return {};
  // NFC comes after the text normalizer so that whatever it produces is composed too, and before
  // the split so that tokens match the composed keys.
  const auto tokens = splitTokens(foundation::nfc(normalizeEnglishText(trimmed)));
  std::vector<std::string> items;
  items.reserve(tokens.size());
  int lexiconHits = 0;
  int g2pUses = 0;
  bool resolved = false;
  for (const auto& token : tokens) {
    if (token.empty()) continue;
    if (allPunctuation(token)) {
      items.push_back(token);
      // Punctuation counts as resolved, so a text of marks alone gives a result instead of the
      // error below.
      resolved = true;
      continue;
    }
    // Asked before the lexicon, which could otherwise answer with the pronunciation of the
    // ordinary word.
    if (letterNameOverrideWords().contains(token)) {
      if (auto spelled = spellLetters(token)) {
        items.push_back(std::move(*spelled));
        ++lexiconHits;
        resolved = true;
        continue;
      }
      logger.notice("Letter-name override '" + token +
                    "' unspellable (missing per-letter lexicon entries); falling back to the "
                    "bundled pronunciation");
    }
    if (auto entry = lookupLexicon(token); entry && !entry->empty()) {
      items.push_back(expandMisakiDiphthongs(joined(*entry)));
      ++lexiconHits;
      resolved = true;
      continue;
    }
    // Comes after the lexicon, so capitals that have an entry of their own keep that reading and
    // only the rest are spelled out.
    if (isAllCapsAcronym(token)) {
      if (auto spelled = spellLetters(token)) {
        items.push_back(std::move(*spelled));
        ++lexiconHits;
        resolved = true;
        continue;
      }
    }
    try {
      // A null model counts as one that has no answer.
      auto pieces = g2p ? g2p->phonemize(token) : std::nullopt;
      if (pieces && !pieces->empty()) {
        items.push_back(expandMisakiDiphthongs(joined(*pieces)));
        ++g2pUses;
        resolved = true;
      } else {
        logger.notice("G2P returned nil for '" + token + "'; passing graphemes");
        // The item is kept but resolved stays as it was, so a text in which every token ends this
        // way still fails.
        items.push_back(token);
      }
    } catch (const std::exception& error) {
      // Cancellation has to leave before the general handling, which would turn it into a word
      // passed through as graphemes.
      if (platform::isCancellation(error)) throw;
      logger.warning("G2P failed for '" + token + "': " + errorDescription(error) +
                     "; passing graphemes");
      items.push_back(token);
    }
  }
  if (!wordToPhonemes.empty()) {
    logger.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                 std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pUses));
  }
  // Tests the flag and not items, which also holds unresolved tokens. One unknown word alone
  // throws; the same word followed by a full stop passes, because the stop resolved.
  if (!resolved) {
    throw TTSError::processingFailed("no words resolved by lexicon or G2P (input='" +
                                     firstCharacters(text, 40) + "')");
  }
  return joined(items, " ");
}

}  // namespace drovan
