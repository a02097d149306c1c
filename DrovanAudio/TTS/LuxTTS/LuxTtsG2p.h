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

// The English phonemizer's tables: the word lexicon (one raw DEFLATE stream of TAB-separated
// lines) and the auxiliary JSON (phrases, homographs, word sets, letter names). Built once and
// never changed after, so any number of threads may read one value.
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
  std::unordered_map<std::string, Row> entries_;
  std::unordered_map<std::string, PhraseEntry> phrases_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs_;
  std::unordered_map<std::string, std::string> letters_;
  std::size_t maxPhraseLength_ = 1;
  WordSet verbf_, verbsf_, nounf_, pastf_, verbextend_, pauseWords_, allcapsWords_;
};

}  // namespace drovan
