#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TTS/Text/PronunciationLexicon.h"

namespace drovan {

// Rule-based Spanish grapheme-to-phoneme for the Kokoro Spanish voices: letter-to-sound rules,
// syllables, stress and allophones for single words, and the text front end that carries the
// last sound of each word into the next. Output is IPA of the Kokoro phoneme vocabulary
// ("ʧ" for the affricate, "I" "W" "A" for diphthongs), words separated by single spaces,
// stress marks before the stressed nucleus.
//
// Pure functions over process-wide read-only tables: any thread may call them at once. None of
// them fails; text that is not valid UTF-8 is read with U+FFFD for the bad bytes.
namespace SpanishG2P {

enum class SegmentKind { consonant, vowel, glide };

struct Segment {
  std::string phone;
  SegmentKind kind = SegmentKind::consonant;
  bool accented = false;  // the letter carried an acute accent

  bool operator==(const Segment&) const = default;
};

struct Syllable {
  std::vector<int> onset;  // positions into the word's segment list
  std::vector<int> nucleus;
  std::vector<int> coda;

  bool operator==(const Syllable&) const = default;
};

enum class Stress { primary, secondary, none };

// --- Word rules -----------------------------------------------------------------------------

// One word to phonemes with the stress mark of `stress` ("ˈ", "ˌ" or none). The word may be
// given as written: it is lower-cased first.
std::string phonemizeWord(std::string_view word, Stress stress);
// A lower-case word reduced to the Spanish word letters: other letters lose their diacritics
// when that leaves word letters ("ç" → "c"), else they are dropped ("œ").
std::string normalizeLetters(std::string_view word);
std::vector<Segment> segments(std::string_view normalizedWord);
// Nothing when the word has no nucleus. May turn glides into vowels.
std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);
// The stress of the lower-cased word; the English loans that end in a consonant and y (whisky,
// sorry) are stressed before the y.
int stressedSyllable(std::string_view lowerWord, const std::vector<Segment>& segments,
                     const std::vector<Syllable>& syllables);
// The nucleus written out, split where the stress mark goes.
std::pair<std::string, std::string> splitNucleus(const std::vector<int>& nucleus,
                                                 const std::vector<Segment>& segments);
// Lenition and nasal/plosive assimilation; `previous` is the sound before the string (nothing
// after a pause). With `firstOnly` only the first phone may change.
std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous,
                            bool firstOnly);
std::string stripDiacritics(std::string_view text);
std::string plainVowel(std::string_view letter);

// --- Text front end -------------------------------------------------------------------------

struct Token {
  std::string text;
  bool isWord = false;

  bool operator==(const Token&) const = default;
};

enum class ItemKind { word, acronym, punctuation };

using Dictionary = PronunciationLexicon::Table;

// `lexicon` maps lower-case words and `caseSensitiveLexicon` exact written forms to phonemes
// (the two tables of the Spanish lexicon cache).
std::string phonemize(std::string_view text, const Dictionary& lexicon,
                      const Dictionary& caseSensitiveLexicon);
std::vector<Token> tokenize(std::string_view text);
bool isAcronym(std::string_view text);
std::string spellAcronym(std::string_view text);
std::string stripStressMarks(std::string_view phonemes);
// Pieces are (is word, text).
std::string joinPieces(const std::vector<std::pair<bool, std::string>>& pieces);

}  // namespace SpanishG2P

}  // namespace drovan
