#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Shared/Logging/AppLogger.h"

namespace drovan {

class G2PModel;

// English text to one IPA phoneme string, the front end of the synthesizers whose models read
// plain IPA (StyleTTS2, Brennic): the text is normalized and split into words and
// punctuation; each word is read letter by letter ("AI", "US"), taken from the lexicon cache
// (exact form first, then a lower-case key), read letter by letter as an all-capital acronym,
// or asked of the neural G2P model, in that order. Misaki's one-letter diphthongs (A I O W Y)
// are written out as two IPA symbols. Items are joined by single spaces; punctuation marks
// are items of their own.
//
//   EnglishIpaPhonemizer phonemizer(lexicon.word, lexicon.caseSensitive, g2p);
//   auto phonemes = phonemizer.phonemize("Hello, world.");  // "həlˈoʊ , wˈɜɹld ."
//
// A word nothing resolves passes as its own characters. Errors: TTSError processingFailed
// ("no words resolved by lexicon or G2P (input='…')") when no item was resolved at all; an
// empty or blank text gives "". A G2P failure is logged and the word passes unchanged; a
// cancellation ends the call. A value: copies share the G2P model, whose calls are serialized.
struct EnglishIpaPhonemizer {
  using Pieces = std::vector<std::string>;
  using Table = std::unordered_map<std::string, Pieces>;

  static constexpr const char* logCategory = "EnglishIpaPhonemizer";
  // The category of StyleTTS2's phonemizer, which Brennic's front end is too.
  static constexpr const char* styleTTS2LogCategory = "StyleTTS2Phonemizer";
  // The punctuation marks passed through as items: ; : , . ! ? ¡ ¿ — … " « » “ ” and the space.
  static constexpr std::string_view punctuation =
      ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";

  AppLogger logger;
  // Keys are composed (NFC) by the constructors, as the text is before it is looked up.
  Table wordToPhonemes;               // lower-case keys
  Table caseSensitiveWordToPhonemes;  // exact forms, single letters among them
  std::shared_ptr<G2PModel> g2p;

  // Takes the shared G2P model of the default models folder.
  EnglishIpaPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes);
  // `category` names the log lines' category (a caller's own front end keeps its name).
  EnglishIpaPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                       std::shared_ptr<G2PModel> g2p, std::string category = logCategory);

  std::string phonemize(std::string_view text) const;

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
