#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TTS/Mandarin/MandarinPinyinNormalizer.h"

namespace drovan {

// User pronunciations of Mandarin words: word → tokens, each a tone-digit pinyin syllable or
// raw phoneme symbols ("@ㄏㄠ3"). Text syntax: one word per line, then its tokens separated by
// white space; "#" starts a comment line. Tokens from text are validated against the phoneme
// inventory so that the pipeline can always write them. Errors are
// KokoroAneError::inputProcessingFailed. Immutable once built.
class MandarinCustomLexicon {
 public:
  struct Token {
    enum class Kind { syllable, bopomofo };
    Kind kind = Kind::syllable;
    MandarinPinyinNormalizer::Syllable syllable;  // when kind is syllable
    std::string bopomofo;                         // when kind is bopomofo

    static Token makeSyllable(MandarinPinyinNormalizer::Syllable value) {
      return {Kind::syllable, std::move(value), {}};
    }
    static Token makeBopomofo(std::string symbols) {
      return {Kind::bopomofo, {}, std::move(symbols)};
    }
    bool operator==(const Token& other) const {
      return kind == other.kind &&
             (kind == Kind::syllable ? syllable == other.syllable : bopomofo == other.bopomofo);
    }
  };

  using Entries = std::map<std::string, std::vector<Token>>;

  MandarinCustomLexicon() = default;
  // Ready tokens, stored unchecked. Keys are kept in NFC.
  explicit MandarinCustomLexicon(const Entries& entries);
  // Token strings, validated; throws KokoroAneError.
  explicit MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries);

  static MandarinCustomLexicon parse(std::string_view text);
  // File errors pass through as FileError.
  static MandarinCustomLexicon load(const std::filesystem::path& from);
  static const MandarinCustomLexicon& empty();

  // Entries of both; the argument wins for a word present in both.
  MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

  struct Match {
    int length = 0;
    std::vector<Token> tokens;
  };
  // The longest word starting at `start` in `characters`, or nothing.
  std::optional<Match> longestMatch(const std::vector<std::string>& characters,
                                    std::size_t start) const;

  const Entries& entries() const noexcept { return entries_; }
  int maxKeyCharCount() const noexcept { return maxKeyCharCount_; }
  std::size_t count() const noexcept { return entries_.size(); }
  bool isEmpty() const noexcept { return entries_.empty(); }

  bool operator==(const MandarinCustomLexicon&) const = default;

 private:
  Entries entries_;
  int maxKeyCharCount_ = 0;
};

}  // namespace drovan
