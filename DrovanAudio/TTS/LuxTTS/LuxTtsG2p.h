#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace drovan {

// The English text front end of LuxTTS: free text in, one phoneme string out (IPA with the
// stress marks "ˈ" and "ˌ", single spaces between words, the punctuation ",.!?;:").
//
// Its tables come from two resources of the bundle LuxTtsG2pResources::bundle(): the word
// lexicon (one raw DEFLATE stream of TAB-separated lines) and the auxiliary JSON (phrases,
// homographs, word sets, letter names). Built once and never changed after, so any number of
// threads may read one value and call phonemize() on it at once.
//
//   LuxTtsG2p g2p;                                  // throws when the bundle is unusable
//   std::string ipa = g2p.phonemize("Hello, world.");  // never throws
class LuxTtsG2p {
 public:
  // A lexicon line's forms after the key. `mid` is always present (possibly empty); each
  // other form only when its column exists and is not empty.
  struct Row {
    std::string mid;
    std::optional<std::string> final;
    std::optional<std::string> unstr;
    std::optional<std::string> vowel;
    std::optional<std::string> pause;
    std::optional<std::string> start;
    std::optional<std::string> rvar;
    bool operator==(const Row&) const = default;
  };

  struct PhraseEntry {
    std::optional<std::string> mid;
    std::optional<std::string> midcap;
    std::optional<std::string> final;
    std::optional<std::string> vowel;
    std::optional<std::string> start;
    std::optional<std::string> startcap;
    std::optional<std::string> rvar;
    bool atEndOnly = false;
  };

  using WordSet = std::unordered_set<std::string>;

  // A token of the normalized text with its place, counted in Unicode scalars, end exclusive.
  struct RawToken {
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const RawToken&) const = default;
  };

  // One element of a chunk: a word as written, a hyphenated compound as its parts (without the
  // hyphens), or a ready phoneme string copied to the output unchanged.
  struct Item {
    enum class Kind { word, hyph, literal };
    Kind kind = Kind::word;
    std::string text;                // the word, or the literal's phonemes
    std::vector<std::string> parts;  // the compound's parts
    static Item word(std::string text) { return {Kind::word, std::move(text), {}}; }
    static Item hyph(std::vector<std::string> parts) { return {Kind::hyph, {}, std::move(parts)}; }
    static Item literal(std::string phonemes) { return {Kind::literal, std::move(phonemes), {}}; }
    bool operator==(const Item&) const = default;
  };

  // Loads both resources of LuxTtsG2pResources::bundle() with load(). Throws what load() throws,
  // LuxTtsError::tokenizerFailed "bundled G2P resources missing" when the bundle lacks either
  // resource, and LuxTtsError::tokenizerFailed naming the folder when the bundle itself is
  // missing.
  LuxTtsG2p();

  // The whole road: character substitutions, abbreviations, the number normalizer, then
  // phonemizeNormalized(). Never fails: what it cannot read is dropped.
  std::string phonemize(std::string_view text) const;
  // Tokenizing, units, chunks, punctuation and assembly, for text already normalized.
  std::string phonemizeNormalized(std::string_view text) const;
  // Whitespace ends tokens; an ASCII letter starts a word running over ASCII letters and "'",
  // a decimal digit a run of decimal digits; any other scalar is a token of its own.
  static std::vector<RawToken> rawTokens(std::string_view text);

  // One chunk (the items between two punctuation breaks, each with the flag "a quotation mark
  // or bracket stood before it") to one string per unit: phrases, homographs, breaks and the
  // positional forms of each word. Units that produce nothing give "".
  std::vector<std::string> phonemizeChunk(const std::vector<Item>& items,
                                          const std::vector<bool>& bracketFlags) const;
  // The key of a word in the context word sets ("won't" → "will", "we'll" → "will", …); none
  // for a lower-case "i".
  static std::optional<std::string> flagKey(std::string_view word);
  // "verb", "past" or "noun" from the pending context counters, or none.
  static std::optional<std::string> homographContext(std::string_view word, int verbCount,
                                                     int verbsCount, int nounCount, int pastCount);
  // A matched phrase's form for its place, or its words read one by one when no form fits.
  std::string phrasePhonemes(const PhraseEntry& entry, const std::vector<std::string>& words,
                             bool atEnd, bool isFirst,
                             const std::optional<std::string>& nextPhoneme,
                             bool breakFollows) const;
  // A hyphenated compound: its own row when the lexicon has the joined form, else its parts.
  std::string compoundPhonemes(const std::vector<std::string>& parts, bool atEnd, bool isFirst,
                               const std::optional<std::string>& nextPhoneme, bool breakFollows,
                               bool stressAfter) const;

  // Reads the lexicon, then the auxiliary file. Throws the file's read error unchanged,
  // LuxTtsError::tokenizerFailed with "cannot decompress lexicon: …", "lexicon is not UTF-8"
  // or "malformed G2P aux JSON", and foundation::JsonError for an auxiliary file that is not
  // JSON.
  static LuxTtsG2p load(const std::filesystem::path& lexiconURL,
                        const std::filesystem::path& auxURL);

  // The lexicon row of a word: typographic apostrophes become "'", then the word is looked
  // up as written and, when absent, in lower case.
  std::optional<Row> lookupRow(std::string_view word) const;

  // The reading of a word without a lexicon row: a possessive or plural stem that has a row,
  // else letter by letter for an all-capital word, else its case-split parts read one by one,
  // else letter by letter. Never fails.
  std::string fallbackPhonemes(std::string_view word) const;
  // The word's letters read from the letter table, the last one stressed "ˈ" and the others
  // "ˌ"; a letter missing from the table reads as its bare mark.
  std::string spellLetters(std::string_view word) const;

  // Parts at letter-case boundaries: "HTMLParser" → "HTML", "Parser"; "abc123" → "abc", "1",
  // "2", "3". Works on Unicode scalars.
  static std::vector<std::string> splitCamelCase(std::string_view word);
  // "ɪz" after a sibilant, "s" after another voiceless phoneme, else "z"; "" stays "".
  static std::string appendPluralSuffix(std::string_view phonemes);
  // Every stress mark removed, then `mark` put before the first vowel (in front when none).
  static std::string restress(std::string_view phonemes, std::string_view mark);
  // The first scalar that is not a stress mark, as UTF-8.
  static std::optional<std::string> firstPhoneme(std::string_view phonemes);

  const std::unordered_map<std::string, Row>& entries() const noexcept { return entries_; }
  const std::unordered_map<std::string, PhraseEntry>& phrases() const noexcept { return phrases_; }
  // word → context tag ("verb", "past", "noun") → phonemes.
  const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>& homographs()
      const noexcept {
    return homographs_;
  }
  const std::unordered_map<std::string, std::string>& letters() const noexcept { return letters_; }
  std::size_t maxPhraseLength() const noexcept { return maxPhraseLength_; }

  const WordSet& verbf() const noexcept { return verbf_; }
  const WordSet& verbsf() const noexcept { return verbsf_; }
  const WordSet& nounf() const noexcept { return nounf_; }
  const WordSet& pastf() const noexcept { return pastf_; }
  const WordSet& verbextend() const noexcept { return verbextend_; }
  const WordSet& pauseWords() const noexcept { return pauseWords_; }
  const WordSet& allcapsWords() const noexcept { return allcapsWords_; }

  // The lexicon text (decompressed) parsed into rows; later lines replace earlier keys.
  static std::unordered_map<std::string, Row> parseLexicon(std::string_view text);

 private:
  struct Empty {};
  explicit LuxTtsG2p(Empty) {}

  std::unordered_map<std::string, Row> entries_;
  std::unordered_map<std::string, PhraseEntry> phrases_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs_;
  std::unordered_map<std::string, std::string> letters_;
  std::size_t maxPhraseLength_ = 1;
  WordSet verbf_, verbsf_, nounf_, pastf_, verbextend_, pauseWords_, allcapsWords_;
};

}  // namespace drovan
