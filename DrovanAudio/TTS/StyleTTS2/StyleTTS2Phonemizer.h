#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/Logging/AppLogger.h"

namespace drovan {

class G2PModel;

// English text to one phoneme string in the StyleTTS2 symbol set: the text is normalized and
// split into words and punctuation; each word is read letter by letter ("AI", "US"), taken
// from the lexicon cache (exact form first, then a lower-case key), read letter by letter as
// an all-capital acronym, or asked of the neural G2P model, in that order. Misaki's one-letter
// diphthongs (A I O W Y) are written out as two IPA symbols. Items are joined by single
// spaces; punctuation marks are items of their own.
//
//   StyleTTS2Phonemizer phonemizer(lexicon.word, lexicon.caseSensitive, g2p);
//   auto phonemes = phonemizer.phonemize("Hello, world.");  // "həlˈoʊ , wˈɜɹld ."
//
// A word nothing resolves passes as its own characters. Errors: StyleTTS2Error
// phonemizationFailed when no item was resolved at all; an empty or blank text gives "". A
// G2P failure is logged and the word passes unchanged. A value: copies share the G2P model,
// whose calls are serialized.
struct StyleTTS2Phonemizer {
  using Pieces = std::vector<std::string>;
  using Table = std::unordered_map<std::string, Pieces>;

  static constexpr const char* logCategory = "StyleTTS2Phonemizer";

  AppLogger logger{logCategory};
  // Keys are composed (NFC) by the constructors, as the text is before it is looked up.
  Table wordToPhonemes;               // lower-case keys
  Table caseSensitiveWordToPhonemes;  // exact forms, single letters among them
  std::shared_ptr<G2PModel> g2p;

  // Takes the shared G2P model of the default models folder.
  StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes);
  StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                      std::shared_ptr<G2PModel> g2p);

  std::string phonemize(std::string_view text) const;
  // The token ids of phonemize(text), after the pad id 0.
  std::vector<std::int32_t> encode(std::string_view text) const;

  // ---- Steps ----
  // Words (letters, numbers, "'" and "-") and single other characters; white space separates.
  static std::vector<std::string> splitTokens(std::string_view text);
  std::optional<Pieces> lookupLexicon(const std::string& word) const;
  // Lower-cased, keeping only letters, decimal digits and "'".
  static std::string normalizedLexiconKey(std::string_view word);
  // Each character's case-sensitive entry, joined by spaces; none when one is missing.
  std::optional<std::string> spellLetters(const std::string& word) const;
  static std::string expandMisakiDiphthongs(std::string_view phonemes);
};

}  // namespace drovan
