#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace japanesetest {

// Binary MeCab dictionary files written by the tests: lexicons with a double array built here,
// "char.bin" and "matrix.bin" in the layouts the reader expects (little-endian).

struct LexiconEntry {
  std::string key;
  int leftID = 1;
  int rightID = 1;
  int cost = 0;
  std::string feature;  // "part of speech,pronunciation,reading"
};

struct DoubleArrayUnit {
  std::int32_t base = 0;
  std::uint32_t check = 0;
};

struct TokenRecord {
  std::uint16_t leftID = 0;
  std::uint16_t rightID = 0;
  std::int16_t cost = 0;
  std::uint32_t featureOffset = 0;
};

// A lexicon file (version 102) from its raw sections.
std::string lexiconFile(const std::vector<DoubleArrayUnit>& units,
                        const std::vector<TokenRecord>& tokens, const std::string& features,
                        int leftSize, int rightSize);
// A lexicon of `entries`: keys sorted bytewise share a token run each, in the order given.
std::string lexiconFile(const std::vector<LexiconEntry>& entries, int leftSize, int rightSize);

// The double array of keys → values (each key non-empty and unique).
std::vector<DoubleArrayUnit> doubleArray(
    const std::vector<std::pair<std::string, std::int64_t>>& keys);

struct CharClass {
  char32_t first = 0;
  char32_t last = 0;
  int defaultType = 0;
  std::uint32_t type = 1;  // category mask
  int length = 0;
  bool group = false;
  bool invoke = false;
};
// Later classes override earlier ones; unlisted code points are DEFAULT (0) with type 1.
std::string charFile(const std::vector<std::string>& categories,
                     const std::vector<CharClass>& classes);

// `costs` holds (previous right id, next left id, cost).
std::string matrixFile(int leftSize, int rightSize,
                       const std::vector<std::tuple<int, int, int>>& costs);

void writeFile(const std::filesystem::path& path, const std::string& bytes);

// A small complete Japanese dictionary. Categories follow the usual MeCab order: DEFAULT 0,
// SPACE 1, KANJI 2, SYMBOL 3, NUMERIC 4, ALPHA 5, HIRAGANA 6, KATAKANA 7. Context ids: 0 the
// text ends, 1 nouns, 2 particles, 3 unknown words; every connection costs 0 unless listed.
struct Dictionary {
  std::vector<std::string> categories;
  std::vector<CharClass> classes;
  std::vector<LexiconEntry> system;
  std::vector<LexiconEntry> unknown;  // keys are category names
  int contexts = 4;
  std::vector<std::tuple<int, int, int>> connections;
  std::string words;  // "ja_words.txt"

  static Dictionary standard();
  // Writes "sys.dic", "unk.dic", "char.bin", "matrix.bin" and "ja_words.txt".
  void write(const std::filesystem::path& folder) const;
};

// A text the text normalizer's grammar wrote in part, in the notation "[八百]万に": the text
// without the brackets, and one flag per byte, set for the bytes between brackets.
struct GrammarText {
  std::string text;
  std::vector<bool> verbalized;
};
GrammarText grammarText(std::string_view notation);

}  // namespace japanesetest
