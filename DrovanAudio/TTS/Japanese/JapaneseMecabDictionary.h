#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/MappedFile.h"

namespace drovan {

// A compiled MeCab dictionary of the Kokoro Japanese voice, read in place: "sys.dic" and
// "unk.dic" (binary lexicons, version 102), "char.bin" (character categories) and "matrix.bin"
// (connection costs), all little-endian. Only the category names are decoded at load time;
// lookups read the mapped bytes.
//
// The files are downloaded input. Every size and index is computed in 64 bits and checked
// against the file before it is read: a header whose sums would wrap in 32 bits is refused,
// and a double array that breaks its own structure (a transition into a leaf, a leaf value
// that does not fit) ends the lookup instead of reading out of bounds.
//
// Every failed check throws KokoroAneError::modelNotLoaded with the check's message; a file
// that cannot be read throws the platform's foundation::FileError unchanged. Immutable once
// loaded: lookups may run on any number of threads at once.
class JapaneseMecabDictionary {
 public:
  // One entry of a lexicon that matched a key.
  struct Entry {
    std::int64_t byteLength = 0;  // key bytes matched
    std::int64_t leftID = 0;
    std::int64_t rightID = 0;
    std::int64_t cost = 0;
    std::int64_t featureOffset = 0;  // within the feature section

    bool operator==(const Entry&) const = default;
  };

  // The character class of one code point.
  struct CharInfo {
    std::uint32_t type = 0;  // 18-bit mask: bit k set means category k
    int defaultType = 0;     // the category the code point is classified by
    int length = 0;          // 0 to 15 leading characters that become candidates of their own
    bool group = false;      // the whole same-category run is also a candidate
    bool invoke = false;     // unknown candidates even where the system lexicon has entries

    bool operator==(const CharInfo&) const = default;
  };

  // One binary lexicon ("sys.dic" or "unk.dic") and its layout.
  class Lexicon {
   public:
    struct PrefixMatch {
      std::int64_t value = 0;   // low 8 bits: token count; the rest: first token index
      std::int64_t length = 0;  // key bytes

      bool operator==(const PrefixMatch&) const = default;
    };
    struct Token {
      std::int64_t leftID = 0;
      std::int64_t rightID = 0;
      std::int64_t cost = 0;
      std::int64_t featureOffset = 0;
    };

    // Reads and checks one lexicon file; its file name names it in messages.
    explicit Lexicon(const std::filesystem::path& url);
    Lexicon(Lexicon&&) noexcept = default;
    Lexicon& operator=(Lexicon&&) noexcept = default;

    // Every key that is a prefix of bytes[from...], shortest first.
    std::vector<PrefixMatch> commonPrefixSearch(std::string_view bytes, std::size_t from) const;
    // The entries of those keys in prefix order, each key's tokens in token order. Token
    // indexes past the token section are skipped.
    std::vector<Entry> lookup(std::string_view bytes, std::size_t from) const;
    // The same, appended to `out` (the tokenizer reuses one buffer for a whole text).
    void appendLookup(std::string_view bytes, std::size_t from, std::vector<Entry>& out) const;
    // The entries whose key is exactly `key`.
    std::vector<Entry> exactLookup(std::string_view key) const;
    // Requires index < tokenCount().
    Token token(std::int64_t index) const;
    // Feature columns 0, 1 and 2 of the string at `offset` ("*" and missing columns empty;
    // invalid UTF-8 read with U+FFFD); three empty strings past the feature section.
    std::array<std::string, 3> feature(std::int64_t offset) const;

    std::span<const std::uint8_t> data() const { return file_.bytes(); }
    std::int64_t dartsOffset() const { return 72; }
    std::int64_t dartsUnits() const { return dartsUnits_; }
    std::int64_t tokensOffset() const { return tokensOffset_; }
    std::int64_t tokenCount() const { return tokenCount_; }
    std::int64_t featuresOffset() const { return featuresOffset_; }
    std::int64_t featuresLength() const { return featuresLength_; }
    std::int64_t leftSize() const { return leftSize_; }
    std::int64_t rightSize() const { return rightSize_; }

   private:
    template <typename Visit>
    void prefixSearch(std::string_view bytes, std::size_t from, Visit&& visit) const;

    foundation::MappedFile file_;
    std::int64_t dartsUnits_ = 0;
    std::int64_t tokensOffset_ = 0;
    std::int64_t tokenCount_ = 0;
    std::int64_t featuresOffset_ = 0;
    std::int64_t featuresLength_ = 0;
    std::int64_t leftSize_ = 0;
    std::int64_t rightSize_ = 0;
  };

  // Loads "sys.dic", "unk.dic", "char.bin" and "matrix.bin" from `directory`, in that order;
  // the first failure ends the load.
  explicit JapaneseMecabDictionary(const std::filesystem::path& directory);
  JapaneseMecabDictionary(JapaneseMecabDictionary&&) noexcept = default;
  JapaneseMecabDictionary& operator=(JapaneseMecabDictionary&&) noexcept = default;

  const Lexicon& system() const { return system_; }
  const Lexicon& unknown() const { return unknown_; }
  std::span<const std::uint8_t> charData() const { return charFile_.bytes(); }
  const std::vector<std::string>& categoryNames() const { return categoryNames_; }
  std::int64_t charMapOffset() const { return charMapOffset_; }
  std::span<const std::uint8_t> matrix() const { return matrixFile_.bytes(); }
  std::int64_t leftSize() const { return leftSize_; }
  std::int64_t rightSize() const { return rightSize_; }

  // Code points at or above U+FFFF are classified as U+0000.
  CharInfo charInfo(char32_t codePoint) const;
  // The cost between a node with right context `previousRight` and a following node with left
  // context `nextLeft`; 0 when either is outside the matrix.
  std::int64_t connectionCost(std::int64_t previousRight, std::int64_t nextLeft) const;

  // Checks one cached asset by name: the lexicon header for "sys.dic" and "unk.dic", the size
  // checks for "char.bin" and "matrix.bin" (names compared exactly), non-empty for any other.
  static void validateAsset(const std::filesystem::path& url, std::string_view name);
  static void validateDictionaryHeader(std::span<const std::uint8_t> bytes, std::string_view name);
  static void validateCharDefinitions(std::span<const std::uint8_t> bytes);
  static void validateConnectionMatrix(std::span<const std::uint8_t> bytes);

 private:
  Lexicon system_;
  Lexicon unknown_;
  foundation::MappedFile charFile_;
  std::vector<std::string> categoryNames_;
  std::int64_t charMapOffset_ = 0;
  foundation::MappedFile matrixFile_;
  std::int64_t leftSize_ = 0;
  std::int64_t rightSize_ = 0;
};

}  // namespace drovan
