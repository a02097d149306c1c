/*
 * Checks a pronunciation dictionary that is decoded from two binary tables, one keyed by single
 * character and one by phrase. The helpers write well-formed records, and the tests join, cut or
 * alter these to see what the parsers accept and which part they name when the bytes run out or
 * are not valid UTF-8. Parsed tables are then handed to the dictionary itself, where phrase lookup
 * and the longest phrase length are checked. The last test takes the same records through real
 * files and pins the order in which they are handled.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TTS/Mandarin/MandarinPinyinDict.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace pinyin_dict_test {
namespace {

using Dict = MandarinPinyinDict;
using Strings = std::vector<std::string>;

// Low byte first; the value must fit in 16 bits, and 300 becomes 2C 01.
std::string u16(unsigned v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string u32(unsigned v) { return u16(v & 0xFFFF) + u16(v >> 16); }
// The length prefix counts UTF-8 bytes, not characters, so "xíng" is written with 5. Being one
// byte, it limits a reading to 255 bytes.
std::string reading(const std::string& text) { return char(text.size()) + text; }
// Layout: four-byte scalar, one byte for the number of readings, then the length-prefixed
// readings.
std::string single(unsigned scalar, const Strings& readings) {
  std::string out = u32(scalar) + char(readings.size());
  for (const auto& r : readings) out += reading(r);
  return out;
}
// Differs from a single record in its key, which is text preceded by a two-byte length in bytes:
// 行业 is stored with length 6.
std::string phrase(const std::string& text, const Strings& readings) {
  std::string out = u16(unsigned(text.size())) + text + char(readings.size());
  for (const auto& r : readings) out += reading(r);
  return out;
}

// Returns the name of the part that ran out, after checking that the full message is built from
// it.
std::string truncation(const std::function<void()>& action) {
  try {
    action();
  } catch (const Dict::LoadError& error) {
    EXPECT_EQ(error.description(), "Mandarin G2P dict " + error.name() + " is truncated");
    return error.name();
  }
  return "no error";
}

TEST(MandarinPinyinDictTest, EveryTruncationHasItsName) {
  const std::string good = single(0x884C, {"xíng", "háng"});
  struct Case {
    std::string bytes;
    bool singles;
    const char* name;
  };
  // The name tells how far decoding got. Two bytes cannot hold even a key length and a reading
  // count, so that case is plain "phrases"; with the header's three bytes present, a key or count
  // that does not fit is "phrases payload". For "háng" the prefix claims 6 bytes but only 5
  // follow.
  const Case cases[] = {
      {std::string(4, '\0'), true, "singles"},
      {good + good.substr(0, 3), true, "singles"},
      {u32(0x884C) + char(2) + reading("xíng"), true, "singles pinyin"},
      {u32(0x884C) + char(1) + char(6) + "háng", true, "singles pinyin payload"},
      {u32(0x884C) + char(1) + char(2) + "\xC3\x28", true, "singles pinyin utf8"},
      {std::string(2, '\0'), false, "phrases"},
      {u16(10) + std::string(9, 'a'), false, "phrases payload"},
      {u16(2) + "ab", false, "phrases payload"},  // no count byte after the key
      {u16(2) + "\xC3\x28" + char(0), false, "phrases utf8"},
      {u16(1) + "a" + char(2) + reading("a"), false, "phrases pinyin"},
      {u16(1) + "a" + char(1) + char(4) + "abc", false, "phrases pinyin payload"},
      {u16(1) + "a" + char(1) + char(1) + "\xFF", false, "phrases pinyin utf8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncation([&] {
                if (c.singles) {
                  Dict::parseSingles(c.bytes);
                } else {
                  Dict::parsePhrases(c.bytes);
                }
              }),
              c.name);
  }
}

TEST(MandarinPinyinDictTest, DecodesRecordsAndCountsPhraseLength) {
  EXPECT_TRUE(Dict::parseSingles("").empty());
  const Dict empty({}, {});
  EXPECT_EQ(empty.maxPhraseCharCount(), 1);

  const auto singles =
      Dict::parseSingles(single(0x884C, {"xíng"}) + single(0x4E2D, {}) +
                         single(0x884C, {"háng", "xíng", ""}) + single(0xFFFFFFFF, {"x"}));
  // A repeated scalar replaces the earlier list instead of merging with it, and an empty reading
  // is kept as an entry.
  EXPECT_EQ(singles.at(0x884C), (Strings{"háng", "xíng", ""}));
  EXPECT_TRUE(singles.at(0x4E2D).empty());
  EXPECT_EQ(singles.count(0xFFFFFFFF), 1u);  // keys are not checked

  // Three zero bytes form a complete record: key length 0, no key bytes, and no readings.
  const auto lone = Dict::parsePhrases(std::string(3, '\0'));
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_TRUE(lone.at("").empty());

  const auto phrases = Dict::parsePhrases(phrase("中华人民", {"zhōng", "huá", "rén", "mín"}) +
                                          phrase("行业", {"háng", "yè"}));
  const Dict dict(phrases, singles);
  // Counted in characters: 中华人民 takes 12 bytes but counts as 4.
  EXPECT_EQ(dict.maxPhraseCharCount(), 4);
  ASSERT_NE(dict.phrase("行业"), nullptr);
  EXPECT_EQ(*dict.phrase("行业"), (Strings{"háng", "yè"}));
  EXPECT_EQ(dict.phrase("行走"), nullptr);
  // Keys compare under canonical equivalence.
  const Dict accented({{"e\u0301a", {"x"}}}, {});
  EXPECT_NE(accented.phrase("\u00E9a"), nullptr);
  // The key holds three scalars, yet e with its combining accent counts as one character, giving
  // 2.
  EXPECT_EQ(accented.maxPhraseCharCount(), 2);
}

// Of two records whose keys are canonically equal, the later one wins, whichever form comes
// first; a key longer than 255 bytes has its length read low byte first.
TEST(MandarinPinyinDictTest, LaterOfCanonicallyEqualKeysWins) {
  const std::string composed = "\u00E9a", decomposed = "e\u0301a";
  struct Case {
    std::string first, second;
  };
  for (const auto& c : {Case{composed, decomposed}, Case{decomposed, composed}}) {
    // The parser itself already merges the two spellings, so the dictionary receives a single
    // entry and has no conflict left to settle.
    const auto parsed = Dict::parsePhrases(phrase(c.first, {"one"}) + phrase(c.second, {"two"}));
    EXPECT_EQ(parsed.size(), 1u);
    for (int round = 0; round < 2; ++round) {
      const Dict dict(parsed, {});
      ASSERT_NE(dict.phrase(composed), nullptr);
      EXPECT_EQ(*dict.phrase(decomposed), (Strings{"two"})) << c.first;
    }
  }
  // A table built by hand with both forms keeps the NFC key's readings.
  const Dict both({{decomposed, {"d"}}, {composed, {"c"}}}, {});
  EXPECT_EQ(*both.phrase(decomposed), (Strings{"c"}));

  const std::string longKey(300, 'k');
  // 300 is stored as 2C 01; read high byte first it would be 11265 and run past the data. The
  // short record behind it shows that reading resumed at the right byte.
  const auto parsed = Dict::parsePhrases(phrase(longKey, {"long"}) + phrase("k", {"short"}));
  EXPECT_EQ(parsed.at(longKey), (Strings{"long"}));
  EXPECT_EQ(parsed.at("k"), (Strings{"short"}));
  // This scalar needs more than 16 bits, so the upper half of the key has to be read as well.
  EXPECT_EQ(Dict::parseSingles(single(0x00020BB7, {"x"})).count(0x00020BB7), 1u);
}

TEST(MandarinPinyinDictTest, LoadReadsBothFiles) {
  foundation::TemporaryDirectory folder(std::filesystem::temp_directory_path(), "pinyin");
  const auto singles = folder.path() / "pinyin_single.bin";
  const auto phrases = folder.path() / "pinyin_phrases.bin";
  foundation::FileManager::writeFile(singles, single(0x884C, {"xíng"}));
  EXPECT_THROW(Dict::load(singles, phrases), foundation::FileError);
  foundation::FileManager::writeFile(phrases, phrase("行业", {"háng", "yè"}));
  const Dict dict = Dict::load(singles, phrases);
  EXPECT_EQ(dict.singles().size(), 1u);
  EXPECT_EQ(dict.maxPhraseCharCount(), 2);
  // The singles file is decoded before the phrases file is read.
  foundation::FileManager::writeFile(singles, "\x01");
  // Both files are bad here, so the exception type shows the order: had the missing phrases file
  // been opened first, FileError would come out instead.
  EXPECT_THROW(Dict::load(singles, folder.path() / "missing.bin"), Dict::LoadError);
}

}  // namespace
}  // namespace pinyin_dict_test
}  // namespace drovan
