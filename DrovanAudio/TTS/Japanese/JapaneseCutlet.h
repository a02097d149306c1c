#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "TTS/Japanese/JapaneseTokenizer.h"

namespace drovan {

// Japanese text to the phoneme string of the Kokoro Japanese voices: IPA for the sounds, ASCII
// and typographic marks for punctuation, one space between words. The text is prepared (tildes
// before digits, small katakana extensions, NFKC, digit runs read out in hiragana), split by
// the lattice tokenizer, runs of words that the word list knows are merged, and each word's
// reading goes through the kana table with the context rules for small kana, っ, ー, ん and
// the iteration marks.
//
// A "character" here is an extended grapheme cluster. Characters and table keys compare under
// canonical equivalence: they are NFC-composed before they are compared, and the word list
// holds NFC strings (`makeWordList` builds it so).
//
// Pure functions over process-wide read-only tables: any thread may call them at once. None of
// them fails.
namespace JapaneseCutlet {

using WordList = std::unordered_set<std::string>;

struct Word {
  std::string surface;
  std::string hira;  // the reading in hiragana
  int charType = 0;  // 6: read through its kana; 3: character by character; others: silent

  bool operator==(const Word&) const = default;
};

struct Token {
  std::string surface;  // the phoneme text of one merged word
  bool space = false;   // one space follows it in the output

  bool operator==(const Token&) const = default;
};

// --- Text preparation -------------------------------------------------------------------------

// The light normalization before the text normalizer: halfwidth katakana runs to NFKC and a
// fullwidth tilde before a decimal digit to a wave dash.
std::string normalizeText(std::string_view text);
// Before tokenization: a tilde before a digit reads から, small katakana extensions become
// full-size, NFKC, and every ASCII digit run becomes a space and its reading. With the
// tokenizer, a number whose sounds change (三百) is read out in katakana between spaces, and so
// is a number with the counter read with it: a day after a month (５月１日 ついたち), the last
// number of a range before 日 or 人 (２、３日 にさんにち), parts of a whole (千分率). The
// segmenter's words decide where a number and its counter stand alone (no word the dictionary
// holds is cut, and one it holds from a number past the counter is read whole: 四六時中).
//
// `verbalized`, when given, holds one flag per byte of `text`: whether the text normalizer's
// grammar wrote that byte for a token it read, rather than passing the author's own characters
// through (NemoTextNormalizer::SpokenText). The grammar writes kanji numerals only for digits
// (800 八百), which always stand for a number: a kanji run the segmenter takes whole as a word of
// the dictionary (八百万 やおよろず) keeps its reading unless the grammar wrote a numeral of it
// (800万 八百万), and a run holding one is read as the number where the segmenter took it, or two
// of its numerals or more, as one word (99 九十九 きゅうじゅうきゅう, not つくも). Without the
// flags (or with any other number of them) every kanji run counts as the author's.
std::string prepareText(std::string_view text);
std::string prepareText(std::string_view text, const JapaneseTokenizer& tokenizer,
                        JapaneseTokenizer::Workspace& workspace,
                        const std::vector<bool>& verbalized = {});
// A number that the preparation reads out: its reading in katakana, and the counter word read
// with it ("日", "人"; empty when none). `oneWord`: the reading goes back as one word whatever
// words the tokenizer makes of it (ヨン, which it may cut ヨ ン).
struct SpelledNumber {
  std::string reading;
  std::string counter;
  bool oneWord = false;

  bool operator==(const SpelledNumber&) const = default;
};
// The same, except that each number read out is written as its ASCII digits followed by its
// counter as written, between spaces, and added to `readings` in text order: the form `convert`
// tokenizes, so that the words beside a number are taken as the dictionary takes them beside a
// number.
std::string prepareTextWithReadings(std::string_view text, const JapaneseTokenizer& tokenizer,
                                    JapaneseTokenizer::Workspace& workspace,
                                    std::vector<SpelledNumber>* readings,
                                    const std::vector<bool>& verbalized = {});

// The flags `verbalized` (one per byte of `text`) carried to the characters of `text` prepared
// (tildes, small katakana, NFKC): one flag per character, set where the grammar wrote any byte
// the character comes from; empty without flags for every byte.
std::vector<bool> verbalizedCharacters(std::string_view text, const std::vector<bool>& verbalized);

// Readings of ASCII digit strings. `readNumber` takes any length (more than nine digits are
// read one by one); the parts take exactly the digits they are named for (`readLargeNumber`
// five to nine) and join their pieces with single spaces, which `readNumber` removes.
std::string readNumber(std::string_view digits);
std::string readDigits(std::string_view digits);
std::string readTens(std::string_view digits);
std::string readHundreds(std::string_view digits);
std::string readThousands(std::string_view digits, bool standalone);
std::string readLargeNumber(std::string_view digits);
// Exactly one scalar whose Numeric_Type is Decimal.
bool isDecimalDigit(std::string_view character);

// --- Phonemes ---------------------------------------------------------------------------------

// The whole conversion; may be empty. `workspace` keeps the tokenizer's memory between calls;
// `verbalized` flags the bytes of `text` the text normalizer's grammar wrote, as for
// `prepareText`.
std::string convert(std::string_view text, const JapaneseTokenizer& tokenizer,
                    const WordList& dictionaryWords);
std::string convert(std::string_view text, const JapaneseTokenizer& tokenizer,
                    const WordList& dictionaryWords, JapaneseTokenizer::Workspace& workspace,
                    const std::vector<bool>& verbalized = {});
// Katakana U+30A1–U+30F6 lowered to hiragana; everything else kept.
std::string hiraganaScalars(std::string_view reading);
std::vector<Token> makeTokens(const std::vector<Word>& words, const WordList& dictionaryWords);
// Requires a non-empty run.
Word mergeWords(const std::vector<Word>& words);
std::string wordPhonemes(const Word& word);
// One character of a hiragana reading with its neighbours (characters, not phonemes).
std::string kanaPhoneme(std::optional<std::string_view> previous, std::string_view current,
                        std::optional<std::string_view> next);
std::optional<std::string> voicedKana(std::string_view kana);
std::string joinSokuon(std::string_view phonemes);

// The word list of "ja_words.txt": lines split at LF, VT, FF, CR, CR LF, NEL, LS and PS, empty
// lines dropped, each trimmed of space separators and tabs, NFC-composed.
WordList makeWordList(std::string_view text);

}  // namespace JapaneseCutlet
}  // namespace drovan
