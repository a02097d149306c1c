/*
 * Builds a small morphological dictionary as raw bytes and writes it to a folder. Lexicon entries
 * are grouped by key, the keys become a double-array trie whose leaf values point at runs of token
 * records, and those records point into a blob of feature strings. Character classes and
 * connection costs become two further binary tables. The builders return strings and touch no
 * disk; the write step serialises the filled-in dictionary and saves each result. A separate
 * helper turns bracketed text into plain text with a flag per byte.
 */
#include "JapaneseTestDictionary.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

namespace japanesetest {
namespace {

// Least significant byte first, whatever the host order: 102 becomes 66 00 00 00 in hex. Signed
// values cast by callers come out as two's complement.
void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
}
void putU16(std::string& out, std::uint16_t value) {
  out.push_back(char(value & 0xFF));
  out.push_back(char(value >> 8));
}

struct ArrayBuilder {
  std::vector<DoubleArrayUnit> units{DoubleArrayUnit{}};
  // Slot 0 is taken from the start because it is the root, whose base is filled in last.
  std::vector<bool> occupied{true};
  // Marks bases already given to a node. Two nodes with one base would write the same check value,
  // and a lookup could then cross from one node into the other's children.
  std::vector<bool> baseUsed;

  void reserve(std::size_t size) {
    if (units.size() < size) {
      units.resize(size);
      occupied.resize(size, false);
    }
  }

  // Places the node of keys[lo, hi) that share their first `depth` bytes; returns its base.
  std::int64_t place(const std::vector<std::pair<std::string, std::int64_t>>& keys, std::size_t lo,
                     std::size_t hi, std::size_t depth) {
    std::vector<int> codes;  // 0 ends a key, byte + 1 leads on
    for (std::size_t k = lo; k < hi; ++k) {
      const int code =
          keys[k].first.size() == depth ? 0 : int(std::uint8_t(keys[k].first[depth])) + 1;
      // Comparing with the last code alone is enough because the keys are sorted, so equal codes
      // are adjacent and 0 comes first.
      if (codes.empty() || codes.back() != code) codes.push_back(code);
    }
    std::int64_t base = 1;
    for (;; ++base) {
      // The largest code is 256 (byte 255 plus 1), so every slot probed below exists.
      reserve(std::size_t(base) + 258);
      if (std::size_t(base) < baseUsed.size() && baseUsed[std::size_t(base)]) continue;
      if (std::none_of(codes.begin(), codes.end(),
                       [&](int code) { return occupied[std::size_t(base + code)]; })) {
        break;
      }
    }
    if (baseUsed.size() <= std::size_t(base)) baseUsed.resize(std::size_t(base) + 1, false);
    baseUsed[std::size_t(base)] = true;
    // All child slots are claimed before any recursion; otherwise a descendant could settle in a
    // slot this node still needs.
    for (int code : codes) {
      occupied[std::size_t(base + code)] = true;
      units[std::size_t(base + code)].check = std::uint32_t(base);
    }
    std::size_t k = lo;
    for (int code : codes) {
      if (code == 0) {
        // Leaf values are stored as -value - 1, which is negative even for value 0, while child
        // bases start at 1. Value 2 is stored as -3. Just one key is consumed here, so keys must
        // be unique.
        units[std::size_t(base)].base = std::int32_t(-keys[k].second - 1);
        ++k;
        continue;
      }
      std::size_t end = k;
      while (end < hi && keys[end].first.size() > depth &&
             int(std::uint8_t(keys[end].first[depth])) + 1 == code) {
        ++end;
      }
      // The recursion may grow and reallocate the unit vector, so the result is kept first and the
      // parent's slot is indexed afresh afterwards.
      const std::int64_t child = place(keys, k, end, depth + 1);
      units[std::size_t(base + code)].base = std::int32_t(child);
      k = end;
    }
    return base;
  }
};

}  // namespace

std::vector<DoubleArrayUnit> doubleArray(
    const std::vector<std::pair<std::string, std::int64_t>>& keys) {
  auto sorted = keys;
  // String comparison orders bytes as unsigned and puts a prefix before its extensions, which is
  // the order the trie builder relies on.
  std::sort(sorted.begin(), sorted.end());
  ArrayBuilder builder;
  if (!sorted.empty())
    builder.units[0].base = std::int32_t(builder.place(sorted, 0, sorted.size(), 0));
  // Trim unused units at the end.
  while (builder.units.size() > 1 && !builder.occupied.back()) {
    builder.units.pop_back();
    builder.occupied.pop_back();
  }
  return builder.units;
}

std::string lexiconFile(const std::vector<DoubleArrayUnit>& units,
                        const std::vector<TokenRecord>& tokens, const std::string& features,
                        int leftSize, int rightSize) {
  std::string out;
  putU32(out, 0xEF718F77u);  // magic: any value
  putU32(out, 102);
  putU32(out, 0);
  // The count is at least 1 even without tokens, while the token section's byte size stays 0.
  putU32(out, std::uint32_t(std::max<std::size_t>(tokens.size(), 1)));
  putU32(out, std::uint32_t(leftSize));
  putU32(out, std::uint32_t(rightSize));
  // The 8 and 16 must match the bytes written per unit and per token in the loops below.
  putU32(out, std::uint32_t(8 * units.size()));
  putU32(out, std::uint32_t(16 * tokens.size()));
  putU32(out, std::uint32_t(features.size()));
  putU32(out, 0);
  std::string charset = "UTF-8";
  charset.resize(32, '\0');
  out += charset;
  for (const DoubleArrayUnit& unit : units) {
    putU32(out, std::uint32_t(unit.base));
    putU32(out, unit.check);
  }
  for (const TokenRecord& token : tokens) {
    putU16(out, token.leftID);
    putU16(out, token.rightID);
    putU16(out, 0);
    putU16(out, std::uint16_t(token.cost));
    putU32(out, token.featureOffset);
    putU32(out, 0);
  }
  return out + features;
}

std::string lexiconFile(const std::vector<LexiconEntry>& entries, int leftSize, int rightSize) {
  // Grouping makes keys unique and keeps the tokens of one key contiguous, in input order. The
  // pointers refer to the caller's vector.
  std::map<std::string, std::vector<const LexiconEntry*>> byKey;
  for (const LexiconEntry& entry : entries) byKey[entry.key].push_back(&entry);
  std::vector<std::pair<std::string, std::int64_t>> keys;
  std::vector<TokenRecord> tokens;
  std::string features;
  for (const auto& [key, group] : byKey) {
    if (group.size() > 255) throw std::invalid_argument("too many entries for one key");
    // Packs the first token's index above a low byte holding the count, hence the limit of 255. If
    // the first key has two tokens its value is 2, and a second key with one token gets 2 * 256 +
    // 1 = 513.
    keys.emplace_back(key, std::int64_t(tokens.size()) * 256 + std::int64_t(group.size()));
    for (const LexiconEntry* entry : group) {
      tokens.push_back({std::uint16_t(entry->leftID), std::uint16_t(entry->rightID),
                        std::int16_t(entry->cost), std::uint32_t(features.size())});
      features += entry->feature;
      features.push_back('\0');
    }
  }
  return lexiconFile(doubleArray(keys), tokens, features, leftSize, rightSize);
}

std::string charFile(const std::vector<std::string>& categories,
                     const std::vector<CharClass>& classes) {
  std::string out;
  putU32(out, std::uint32_t(categories.size()));
  for (std::string name : categories) {
    // Pads to a fixed 32 bytes; a longer name is cut, and one of 32 or more has no terminating
    // zero.
    name.resize(32, '\0');
    out += name;
  }
  std::vector<std::uint32_t> words(0xFFFF, 1u);  // DEFAULT
  for (const CharClass& charClass : classes) {
    // Bits 0-17 hold the category mask, 18-25 the default category, 26-29 the length, 30 group and
    // 31 invoke. The KANJI class below gives 4 | 2 << 18 | 2 << 26 = 0x08080004.
    const std::uint32_t word =
        (charClass.type & 0x3FFFF) | std::uint32_t(charClass.defaultType & 0xFF) << 18 |
        std::uint32_t(charClass.length & 0xF) << 26 | std::uint32_t(charClass.group) << 30 |
        std::uint32_t(charClass.invoke) << 31;
    // Later classes overwrite earlier ones. The table ends at 0xFFFE, so the second test keeps a
    // wider range within it.
    for (char32_t c = charClass.first; c <= charClass.last && c < 0xFFFF; ++c) words[c] = word;
  }
  for (std::uint32_t word : words) putU32(out, word);
  return out;
}

std::string matrixFile(int leftSize, int rightSize,
                       const std::vector<std::tuple<int, int, int>>& costs) {
  std::vector<std::int16_t> cells(std::size_t(leftSize) * std::size_t(rightSize), 0);
  for (const auto& [previous, next, cost] : costs) {
    // The previous id varies fastest: with leftSize 4, previous 1 and next 2 land in cell 9. Ids
    // must be below their sizes; unlisted pairs cost 0.
    cells[std::size_t(previous) + std::size_t(leftSize) * std::size_t(next)] = std::int16_t(cost);
  }
  std::string out;
  putU16(out, std::uint16_t(leftSize));
  putU16(out, std::uint16_t(rightSize));
  for (std::int16_t cell : cells) putU16(out, std::uint16_t(cell));
  return out;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), std::streamsize(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers opening and
  // writing.
  if (!stream) throw std::runtime_error("cannot write " + path.string());
}

Dictionary Dictionary::standard() {
  Dictionary d;
  // A category's position here is its bit number in the class masks, so reordering means
  // renumbering the classes.
  d.categories = {"DEFAULT", "SPACE", "KANJI",    "SYMBOL",
                  "NUMERIC", "ALPHA", "HIRAGANA", "KATAKANA"};
  auto only = [](int category) { return std::uint32_t(1) << category; };
  // Order matters: digits and letters replace the wider 0x0021-0x007E symbol range, and 0x30FC
  // replaces its katakana entry to carry both the katakana and hiragana bits.
  d.classes = {
      {0x0020, 0x0020, 1, only(1), 0, true, false},
      {0x0021, 0x007E, 3, only(3), 0, true, true},
      {0x0030, 0x0039, 4, only(4), 0, true, true},
      {0x0041, 0x005A, 5, only(5), 0, true, true},
      {0x0061, 0x007A, 5, only(5), 0, true, true},
      {0x3000, 0x303F, 3, only(3), 0, true, true},
      {0x3041, 0x309F, 6, only(6), 2, true, false},
      {0x30A1, 0x30FF, 7, only(7), 2, true, true},
      {0x30FC, 0x30FC, 7, only(7) | only(6), 2, true, true},
      {0x4E00, 0x9FFF, 2, only(2), 2, false, false},
      {0xFF01, 0xFF0F, 3, only(3), 0, true, true},
  };
  d.system = {
      {"東京", 1, 1, 1000, "名詞,トーキョー,トウキョウ"},
      {"都", 1, 1, 1000, "名詞,ト,ト"},
      {"京都", 1, 1, 1500, "名詞,キョート,キョウト"},
      {"は", 2, 2, 500, "助詞,ワ,ハ"},
      {"に", 2, 2, 500, "助詞,ニ,ニ"},
      {"を", 2, 2, 500, "助詞,オ,ヲ"},
      {"さくら", 1, 1, 1000, "名詞,サクラ,サクラ"},
      {"学校", 1, 1, 1000, "名詞,ガッコー,ガッコウ"},
      {"行く", 1, 1, 1000, "動詞,イク,イク"},
      {"私", 1, 1, 1000, "名詞,ワタシ,ワタシ"},
      {"日本", 1, 1, 1000, "名詞,ニッポン,ニホン"},
      {"コーヒー", 1, 1, 1000, "名詞,コーヒー,コーヒー"},
      {"です", 2, 2, 500, "助動詞,デス,デス"},
      {"記号", 1, 1, 1000, "名詞,*,*"},
      {"「", 1, 1, 100, "記号,「,「"},
      {"」", 1, 1, 100, "記号,」,」"},
      {"。", 1, 1, 100, "記号,。,。"},
      {"、", 1, 1, 100, "記号,、,、"},
      {"・", 1, 1, 100, "記号,・,・"},
  };
  // Keys are category names rather than surface text, and must match the names listed above.
  // Context id 3 needs a matrix of at least 4 by 4.
  d.unknown = {
      {"DEFAULT", 3, 3, 4000, "記号,*,*"},  {"SPACE", 3, 3, 4000, "記号,*,*"},
      {"KANJI", 3, 3, 6000, "名詞,*,*"},    {"SYMBOL", 3, 3, 3000, "記号,*,*"},
      {"NUMERIC", 3, 3, 3000, "名詞,*,*"},  {"ALPHA", 3, 3, 3000, "名詞,*,*"},
      {"HIRAGANA", 3, 3, 5000, "名詞,*,*"}, {"KATAKANA", 3, 3, 3000, "名詞,*,*"},
  };
  d.words = "東京都\n";
  return d;
}

void Dictionary::write(const std::filesystem::path& folder) const {
  std::filesystem::create_directories(folder);
  writeFile(folder / "sys.dic", lexiconFile(system, contexts, contexts));
  writeFile(folder / "unk.dic", lexiconFile(unknown, contexts, contexts));
  writeFile(folder / "char.bin", charFile(categories, classes));
  writeFile(folder / "matrix.bin", matrixFile(contexts, contexts, connections));
  writeFile(folder / "ja_words.txt", words);
}

// Brackets are dropped and set the flag for what follows: "a[bc]d" yields "abcd" with flags 0, 1,
// 1, 0. Flags count bytes, so a three-byte UTF-8 character gets three. Nesting is not tracked; the
// first closing bracket ends the span.
GrammarText grammarText(std::string_view notation) {
  GrammarText out;
  bool inside = false;
  for (const char c : notation) {
    if (c == '[' || c == ']') {
      inside = c == '[';
      continue;
    }
    out.text += c;
    out.verbalized.push_back(inside);
  }
  return out;
}

}  // namespace japanesetest
