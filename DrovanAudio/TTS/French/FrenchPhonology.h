#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TTS/Text/PronunciationLexicon.h"

namespace drovan {

// The rules of the French front end. Word level: adjustment of phonemes that come from the
// exception table or the neural fallback, liaison consonants, stress marks and acronyms read
// letter by letter. Text level: normalization, tokens, fixed phrases, elision, hyphenated
// compounds, stress levels, liaison across words and joining. Phoneme strings are IPA as
// Unicode scalars (a nasal vowel is a vowel followed by U+0303). Pure functions over
// process-wide read-only tables; none of them fails.
namespace FrenchPhonology {

enum class Stress { primary, secondary, none };

// --- Phoneme strings and word rules ---------------------------------------------------------

std::string stripStressMarks(std::string_view phonemes);
std::optional<char32_t> firstNonStressScalar(std::string_view phonemes);
// A scalar position.
std::optional<std::size_t> lastNonStressIndex(std::string_view phonemes);
bool isVowel(char32_t scalar);

// Position of the stress-bearing vowel: the last vowel, or the one before a final schwa.
std::optional<std::size_t> stressVowelIndex(std::u32string_view scalars);
std::string applyStress(std::string_view phonemes, Stress stress);
// `text` as written (not lower-cased).
bool isAcronym(std::string_view text);
std::string spellAcronym(std::string_view lowerWord);
// `word` is the lower-case word, or empty when there is none.
std::string adjustPhonemes(std::string_view phonemes, std::string_view word);
// The phonemes with the consonant the word sounds before a vowel ("dix" → "diz").
std::string liaisonForm(std::string_view word, std::string_view phonemes);
// Capture group 1 of every match, in order; an invalid pattern gives nothing.
std::vector<std::string> captures(std::string_view pattern, std::string_view text);

// --- Text front end ---------------------------------------------------------------------------

struct Token {
  std::string text;
  bool isWord = false;
  bool spaceBefore = false;  // whitespace came before the token

  bool operator==(const Token&) const = default;
};

// A word's pronunciation: a lexicon entry (used as stored, with its h-aspiré flag), or raw
// phonemes from the exception table or the fallback, which still get `adjustPhonemes`.
struct LookupAnswer {
  enum class Source { lexicon, raw };
  Source source = Source::raw;
  std::string phonemes;
  bool hAspire = false;

  static LookupAnswer lexicon(std::string phonemes, bool hAspire) {
    return {Source::lexicon, std::move(phonemes), hAspire};
  }
  static LookupAnswer raw(std::string phonemes) {
    return {Source::raw, std::move(phonemes), false};
  }
};

using Lookup = std::function<std::optional<LookupAnswer>(const std::string& word)>;

std::string phonemize(std::string_view text, const Lookup& lookup);
// The exception table, then the lexicon (exact case-sensitive entry, then the lower-cased
// word); the h-aspiré flag is read for the lower-cased word.
std::optional<LookupAnswer> lexiconLookup(const std::string& word,
                                          const PronunciationLexicon& lexicon);
// `word` is lower-case. Phonemes and the h-aspiré flag; a word nobody knows gives "".
std::pair<std::string, bool> phonemizeWord(const std::string& word, Stress stress,
                                           const Lookup& lookup);
std::vector<Token> tokenize(std::string_view text);
// The number of tokens a fixed phrase takes at `index`, and its phonemes.
std::optional<std::pair<int, std::string>> matchPhrase(const std::vector<Token>& tokens,
                                                       std::size_t index);

struct Item {
  bool isWord = false;
  std::string phonemes;
  std::string word;  // the lower-case core word, for liaison
  bool hAspire = false;
  bool spaceBefore = false;
};

std::string joinItems(const std::vector<Item>& items);

}  // namespace FrenchPhonology

}  // namespace drovan
