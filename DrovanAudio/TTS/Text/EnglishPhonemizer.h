#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace drovan {

// English text (already normalized) to one phoneme string in the Kokoro alphabet, for Kokoro
// and Orvessa alike: the words' pronunciations joined by single spaces, with allowed
// punctuation attached to the word before it. Each word goes through a fixed chain: the custom
// lexicon, letter names for "AI" and "US", the lexicon cache, letter names for short
// all-capital abbreviations, hyphenated possessives, hyphenated compounds, possessives, and
// last the caller's word fallback (a neural model).
//
//   EnglishPhonemizer phonemizer{lower, caseSensitive, custom, punctuation, false};
//   auto phonemes = phonemizer.phonemize(text, [&](const std::string& key) {
//     return model->phonemize(key);
//   });
//
// An immutable value; words are resolved one after another and the fallback is never called
// for two words at once. Errors: TTSError processingFailed for empty input ("(empty input)")
// and for input that yields nothing ("produced no phonemes for input '<text>'"); whatever the
// fallback throws ends the call unchanged. Table keys are compared in NFC (the text is brought
// to NFC once).
class EnglishPhonemizer {
 public:
  // The category of its log lines, the one log readers have always filtered them by.
  static constexpr const char* logCategory = "KokoroAneEnglishPhonemizer";

  using Pieces = std::vector<std::string>;
  using Table = std::unordered_map<std::string, Pieces>;
  // Takes a word's lookup key; answers its phoneme pieces, or nothing.
  using WordFallback = std::function<std::optional<Pieces>(const std::string& key)>;

  Table wordToPhonemes;               // lower-case words
  Table caseSensitiveWordToPhonemes;  // exact forms and the letter names
  std::unordered_map<std::string, std::string> customLexicon;
  std::unordered_set<std::string> allowedPunctuation;  // single characters
  bool british = false;

  std::string phonemize(std::string_view text, const WordFallback& fallback) const;

  // American symbol conventions rewritten into British ones.
  static std::string remapPhonemeSymbols(std::string_view phonemes);

  // The steps, exposed for their own tests.
  static std::string normalizeApostrophes(std::string_view text);
  static std::vector<std::string> tokenize(std::string_view text);
  static std::string lookupKey(std::string_view word);
  std::optional<std::string> phonemizeWord(const std::string& word, bool allowFallback,
                                           const WordFallback& fallback) const;
  std::optional<std::string> lookupLexicon(const std::string& word) const;
  std::optional<std::string> spellLetterNames(const std::string& word) const;
  std::string possessiveSuffix(std::string_view pronunciation) const;
};

}  // namespace drovan
