/*
 * Builds small compiled MeCab files in a temporary folder, byte by byte or through the
 * japanesetest writers, and checks how JapaneseMecabDictionary and its Lexicon read them. Lookup
 * tests go from the double array to token runs and on to feature text; damaged arrays must end a
 * lookup without a result. Validation tests change single header fields or sizes and compare the
 * exact message, which the failure helper takes from the thrown error. The last tests load a whole
 * folder, so there the four files also have to agree with each other.
 */
#include <gtest/gtest.h>

#include <climits>

#include "JapaneseTestDictionary.h"
#include "TTS/Japanese/JapaneseMecabDictionary.h"
#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using japanesetest::DoubleArrayUnit;
using japanesetest::TokenRecord;
using Lexicon = JapaneseMecabDictionary::Lexicon;
using Entry = JapaneseMecabDictionary::Entry;

// The span points into the string's own buffer, so the string has to outlive it and stay
// unmodified while the span is in use.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites four bytes in place, lowest byte first: 101 at offset 4 becomes 65 00 00 00 in hex.
// The string must already reach offset + 4, since nothing is appended.
void setU32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + std::size_t(i)] = char((value >> (8 * i)) & 0xFF);
}

// The payload of the modelNotLoaded error `check` throws, or "(no error)".
template <typename Check>
std::string failure(Check&& check) {
  // Catches KokoroAneError alone. A FileError passes through to the test, which is why missing
  // files are checked with EXPECT_THROW instead.
  try {
    check();
  } catch (const KokoroAneError& error) {
    // A wrong kind or description is recorded as a failure here, yet the payload is still
    // returned, so the caller's own comparison runs as well.
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::modelNotLoaded);
    EXPECT_EQ(error.description(),
              "KokoroAne model '" + error.payload() + "' not loaded. Call initialize() first.");
    return error.payload();
  }
  return "(no error)";
}

class JapaneseMecabDictionaryTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = folder_.path() / name;
    japanesetest::writeFile(path, bytes);
    return path;
  }
  // The trailing 4, 4 are the context counts put in the header. The file is named sys.dic each
  // time, so a second call within one test would overwrite the first file.
  Lexicon lexicon(const std::vector<japanesetest::LexiconEntry>& entries) {
    return Lexicon(write("sys.dic", japanesetest::lexiconFile(entries, 4, 4)));
  }

  foundation::TemporaryDirectory folder_{std::filesystem::temp_directory_path(), "mecab"};
};

TEST_F(JapaneseMecabDictionaryTest, PrefixSearchFindsEveryKeyShortestFirstWithTokenRuns) {
  // Keys are listed in sorted order and "ab" appears twice, so its two tokens form one run. A
  // key's value packs that run as first token index × 256 + token count: "ab" starts at token 1
  // with 2 tokens, giving 258, and "abcd" starts at token 3 with 1, giving 769.
  const Lexicon lex = lexicon({{"a", 1, 2, -5, "a1"},
                               {"ab", 3, 1, 7, "ab1"},
                               {"ab", 2, 3, 8, "ab2"},
                               {"abcd", 1, 1, 9, "abcd"},
                               {"b", 1, 1, 1, "b"}});
  EXPECT_EQ(lex.tokenCount(), 5);
  const std::string text = "xabcde";
  const auto matches = lex.commonPrefixSearch(text, 1);
  // ASSERT stops the test on a wrong size, because the indexing below would otherwise read past
  // the vector.
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0], (Lexicon::PrefixMatch{0 * 256 + 1, 1}));
  EXPECT_EQ(matches[1], (Lexicon::PrefixMatch{1 * 256 + 2, 2}));
  EXPECT_EQ(matches[2].length, 4);
  EXPECT_TRUE(lex.commonPrefixSearch(text, 0).empty());  // no key starts with x
  EXPECT_TRUE(lex.commonPrefixSearch(text, 6).empty());  // at the end

  const auto entries = lex.lookup(text, 1);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (Entry{1, 1, 2, -5, 0}));
  EXPECT_EQ(entries[1].leftID, 3);  // the key's tokens in token order
  EXPECT_EQ(entries[2].leftID, 2);
  EXPECT_EQ(lex.feature(entries[2].featureOffset)[0], "ab2");
  EXPECT_EQ(entries[3].byteLength, 4);

  const auto exact = lex.exactLookup("ab");
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_EQ(exact[1].cost, 8);
  // "abc" is a path inside the array on the way to "abcd" but ends no key, so it must not match.
  EXPECT_TRUE(lex.exactLookup("abc").empty());
}

TEST_F(JapaneseMecabDictionaryTest, FeatureColumns) {
  // The zero bytes are appended as characters because a literal converted to std::string would
  // stop at the first one. The text then holds four strings: one with four columns, "a", an empty
  // one, and "x,y,z" without a terminator.
  const std::string features = std::string("名詞,*,カナ,x") + '\0' + "a" + '\0' + '\0' + "x,y,z";
  const auto units = japanesetest::doubleArray({{"k", 1}});
  const Lexicon lex(
      write("sys.dic", japanesetest::lexiconFile(units, {TokenRecord{}}, features, 4, 4)));
  using Columns = std::array<std::string, 3>;
  // The first string takes 17 bytes in UTF-8, so "a" starts at 18, the empty string at 20 and
  // "x,y,z" at 21.
  const std::int64_t second = std::int64_t(std::string("名詞,*,カナ,x").size()) + 1;
  // A column holding * reads as empty, and the fourth column is dropped. Strings with fewer than
  // three columns are filled up with empty ones.
  EXPECT_EQ(lex.feature(0), (Columns{"名詞", "", "カナ"}));
  EXPECT_EQ(lex.feature(second), (Columns{"a", "", ""}));
  EXPECT_EQ(lex.feature(second + 2), (Columns{"", "", ""}));
  EXPECT_EQ(lex.feature(second + 3), (Columns{"x", "y", "z"}));  // no zero byte: section end
  EXPECT_EQ(lex.feature(lex.featuresLength()), (Columns{"", "", ""}));
  EXPECT_EQ(lex.feature(-1), (Columns{"", "", ""}));
}

// A double array that breaks its structure, or whose 32-bit arithmetic would overflow, ends
// the lookup instead of reading outside the file (watched by AddressSanitizer).
TEST_F(JapaneseMecabDictionaryTest, MalformedTriesEndTheLookup) {
  const std::vector<TokenRecord> tokens(2);
  struct Case {
    const char* name;
    std::vector<DoubleArrayUnit> units;
    std::vector<Lexicon::PrefixMatch> expected;
  };
  const std::uint32_t a = 'a';
  std::vector<Case> cases = {
      {"root base near INT32_MAX", {{INT32_MAX, 0}}, {}},
      {"root base at INT32_MIN", {{INT32_MIN, 0}}, {}},
      {"child base near INT32_MAX", {{1, 0}, {0, 0}}, {}},
      {"leaf base INT32_MIN", {{1, 0}}, {}},
      {"transition into a leaf", {{1, 0}}, {}},
      {"value past the tokens", {{1, 0}}, {{std::int64_t(INT32_MAX) - 1, 1}}},
      {"check far out of range", {{1, 0}}, {}},
  };
  // Gives the short arrays at least four units without shrinking any. The five cases edited below
  // then grow to 200, so that units 99 and 150 exist.
  for (auto& c : cases) c.units.resize(std::max<std::size_t>(c.units.size(), 4));
  // "child base near INT32_MAX": 'a' leads to unit 1 + 97 + 1 = 99 whose base is INT32_MAX - 50;
  // the next byte's unit index passes INT32_MAX.
  for (int k : {2, 3, 4, 5, 6}) cases[std::size_t(k)].units.resize(200);
  cases[2].units[1 + a + 1] = {INT32_MAX - 50, 1};
  // Here 'a' leads to base 150, and unit 150 names itself in its check, which marks the end of a
  // key. A stored value v is written as base -v - 1, so reading it back negates the base, and
  // INT32_MIN has no 32-bit negation. The expected result is no match.
  cases[3].units[1 + a + 1] = {150, 1};
  cases[3].units[150] = {INT32_MIN, 150};
  // The step to unit 99 passes its check, but a negative base belongs to a leaf and cannot serve
  // as the start of another step.
  cases[4].units[1 + a + 1] = {-5, 1};
  cases[5].units[1 + a + 1] = {150, 1};
  // The value 2147483646 splits into token 8388607 and a count of 254. The prefix search still
  // reports the match, as it does not consult the tokens; lookup drops it because the file has
  // two.
  cases[5].units[150] = {INT32_MIN + 1, 150};  // value INT32_MAX - 1: token 8388607 onward
  // The check differs from the parent base 1, so the step on 'a' is refused and base 150 is never
  // followed.
  cases[6].units[1 + a + 1] = {150, 0xFFFFFFFFu};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const Lexicon lex(write("case" + std::to_string(k) + ".dic",
                            japanesetest::lexiconFile(c.units, tokens, "f", 4, 4)));
    // "ab" must give the same matches as "a": from base 150, 'b' leads to unit 150 + 98 + 1 = 249,
    // beyond the 200 present. The 0xFF bytes add the largest possible step to a base.
    for (const std::string text : {"a", "ab", "a\xff\xff", "\xff"}) {
      const auto matches = lex.commonPrefixSearch(text, 0);
      if (text == "a" || text == "ab") {
        EXPECT_EQ(matches, c.expected);
      }
      EXPECT_TRUE(lex.lookup(text, 0).empty());  // no run reaches a real token
    }
  }
}

TEST_F(JapaneseMecabDictionaryTest, TokenRunPastTheTokenSectionKeepsOnlyRealTokens) {
  // Key "a" names three tokens from index 1; the file has two.
  auto units = japanesetest::doubleArray({{"a", 1 * 256 + 3}});
  const std::vector<TokenRecord> tokens = {{1, 1, 10, 0}, {2, 3, 20, 0}};
  const Lexicon lex(write("sys.dic", japanesetest::lexiconFile(units, tokens, "f", 4, 4)));
  const auto entries = lex.lookup("a", 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (Entry{1, 2, 3, 20, 0}));
}

TEST_F(JapaneseMecabDictionaryTest, HeaderChecks) {
  const std::string good = japanesetest::lexiconFile({{"a", 1, 1, 0, "f"}}, 4, 4);
  auto with = [&](std::size_t offset, std::uint32_t value) {
    std::string bytes = good;
    setU32(bytes, offset, value);
    return bytes;
  };
  const std::string size = std::to_string(good.size());
  // Size of the double array: the whole file less the 72-byte header, one 16-byte token and the
  // feature "f" with its zero byte.
  const std::uint32_t darts = std::uint32_t(good.size() - 72 - 16 - 2);
  struct Case {
    std::string bytes;
    std::string message;
  };
  // Sizes that are not whole records get the same message as zero: the double array grows by 4
  // where a unit takes 8 bytes, and the token section claims 24 where a token takes 16. These
  // headers no longer add up to the file size either, so the message also shows that sections are
  // checked before the total.
  const std::vector<Case> cases = {
      {good.substr(0, 71), "MeCab dictionary sys.dic is truncated"},
      {with(4, 101), "MeCab dictionary sys.dic has version 101, expected 102"},
      {with(12, 0), "MeCab dictionary sys.dic has an empty section"},
      {with(32, 0), "MeCab dictionary sys.dic has an empty section"},
      {with(24, darts + 4), "MeCab dictionary sys.dic has an empty section"},
      {with(28, 24), "MeCab dictionary sys.dic has an empty section"},
      {good + "abcd", "MeCab dictionary sys.dic is " + std::to_string(good.size() + 4) +
                          " bytes, header implies " + size},
      {with(0, 0x12345678), "(no error)"},  // any magic
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] {
                JapaneseMecabDictionary::validateDictionaryHeader(bytesOf(c.bytes), "sys.dic");
              }),
              c.message);
  }
  // A header whose sizes add up to the file size only modulo 2^32.
  std::string wrapping = good;
  // Growing by 8 keeps the array a whole number of units, so the header passes the section check
  // and reaches the comparison of totals.
  setU32(wrapping, 24, darts + 8);                              // D grows by 8 …
  setU32(wrapping, 32, std::uint32_t(2 - 8 + 0x100000000ull));  // … F wraps back by 8
  // Computed in 64 bits, the total is the real size plus 2^32. A 32-bit sum would equal the file
  // size and accept the header.
  const std::uint64_t total = 72 + std::uint64_t(darts + 8) + 16 + (2 - 8 + 0x100000000ull);
  EXPECT_EQ(
      failure(
          [&] { JapaneseMecabDictionary::validateDictionaryHeader(bytesOf(wrapping), "unk.dic"); }),
      "MeCab dictionary unk.dic is " + size + " bytes, header implies " + std::to_string(total));
}

TEST_F(JapaneseMecabDictionaryTest, CharAndMatrixChecks) {
  const std::string chars = japanesetest::charFile({"DEFAULT", "SPACE"}, {});
  // With a count of zero, 262144 bytes is exactly the size the formula gives, so this file fails
  // for having no categories and not for its length.
  std::string zero(262144, '\0');
  std::string wrap(262144, '\0');
  setU32(wrap, 0, 1u << 27);  // 32 × C + 262144 is 2^32 + 262144
  auto check = [](const std::string& bytes) {
    return failure([&] { JapaneseMecabDictionary::validateCharDefinitions(bytesOf(bytes)); });
  };
  EXPECT_EQ(check(chars), "(no error)");
  EXPECT_EQ(check("abc"), "MeCab char.bin is truncated");
  EXPECT_EQ(check(zero), "MeCab char.bin is 262144 bytes with 0 categories");
  EXPECT_EQ(check(wrap), "MeCab char.bin is 262144 bytes with 134217728 categories");
  EXPECT_EQ(check(chars + "x"), "MeCab char.bin is 262209 bytes with 2 categories");

  auto matrix = [](const std::string& bytes) {
    return failure([&] { JapaneseMecabDictionary::validateConnectionMatrix(bytesOf(bytes)); });
  };
  // 2 × 65535 × 32769 + 4 is 2^32 + 65538: the 32-bit product would match a 65538-byte file.
  std::string wrapping(65538, '\0');
  wrapping[0] = wrapping[1] = char(0xFF);
  wrapping[2] = char(0x01);
  wrapping[3] = char(0x80);
  EXPECT_EQ(matrix(japanesetest::matrixFile(3, 2, {})), "(no error)");
  EXPECT_EQ(matrix("ab"), "MeCab matrix.bin is truncated");
  EXPECT_EQ(matrix(japanesetest::matrixFile(3, 2, {}) + "xy"),
            "MeCab matrix.bin is 18 bytes for 3\u00D72 contexts");
  // The explicit length 4 keeps the zero bytes. The size fits 2 × 0 × 1 + 4, so the zero context
  // count alone causes the rejection.
  EXPECT_EQ(matrix(std::string("\0\0\1\0", 4)),
            "MeCab matrix.bin is 4 bytes for 0\u00D71 contexts");
  EXPECT_EQ(matrix(wrapping), "MeCab matrix.bin is 65538 bytes for 65535\u00D732769 contexts");
}

TEST_F(JapaneseMecabDictionaryTest, ValidateAssetByName) {
  const std::string version101 = [] {
    std::string bytes = japanesetest::lexiconFile({{"a", 1, 1, 0, "f"}}, 4, 4);
    setU32(bytes, 4, 101);
    return bytes;
  }();
  // The files have names of their own because the name passed to validateAsset, not the path,
  // selects the check and appears in the message.
  const auto bad = write("bad", version101);
  const auto empty = write("empty", "");
  const auto text = write("text", "anything");
  auto validate = [](const std::filesystem::path& path, std::string_view name) {
    return failure([&] { JapaneseMecabDictionary::validateAsset(path, name); });
  };
  EXPECT_EQ(validate(bad, "sys.dic"), "MeCab dictionary sys.dic has version 101, expected 102");
  EXPECT_EQ(validate(bad, "unk.dic"), "MeCab dictionary unk.dic has version 101, expected 102");
  EXPECT_EQ(validate(bad, "SYS.DIC"), "(no error)");  // an ordinary asset: non-empty is enough
  // The counts are the text's own bytes read lowest first: "anyt" is 0x74796E61, or 1954115169.
  // For the matrix, "an" gives 28257 and "yt" gives 29817.
  EXPECT_EQ(validate(text, "char.bin"), "MeCab char.bin is 8 bytes with 1954115169 categories");
  EXPECT_EQ(validate(text, "matrix.bin"),
            "MeCab matrix.bin is 8 bytes for 28257\u00D729817 contexts");
  EXPECT_EQ(validate(text, "ja_words.txt"), "(no error)");
  EXPECT_EQ(validate(empty, "ja_words.txt"), "Japanese G2P asset ja_words.txt is empty");
  EXPECT_THROW(JapaneseMecabDictionary::validateAsset(folder_.path() / "missing", "sys.dic"),
               foundation::FileError);
}

TEST_F(JapaneseMecabDictionaryTest, LoadsAFolderAndClassifiesCharacters) {
  auto source = japanesetest::Dictionary::standard();
  // U+FFFE is the last character the map holds, and its class uses large values, so a field cut
  // short or mixed with its neighbour would show.
  source.classes.push_back({0xFFFE, 0xFFFE, 5, 0x3FFFF, 15, true, true});
  // U+0000 gets a class of its own because its entry also answers for characters outside the map,
  // such as U+FFFF and U+1F600 below.
  source.classes.push_back({0x0000, 0x0000, 3, 1u << 3, 1, false, true});
  source.write(folder_.path());
  const JapaneseMecabDictionary dictionary(folder_.path());
  EXPECT_EQ(dictionary.categoryNames().size(), 8u);
  EXPECT_EQ(dictionary.categoryNames()[7], "KATAKANA");
  // The map follows a 4-byte count and eight 32-byte category names, so it starts at byte 260.
  EXPECT_EQ(dictionary.charMapOffset(), 4 + 32 * 8);
  EXPECT_EQ(dictionary.leftSize(), 4);
  EXPECT_EQ(dictionary.charInfo(U'カ'),
            (JapaneseMecabDictionary::CharInfo{1u << 7, 7, 2, true, true}));
  EXPECT_EQ(dictionary.charInfo(0xFFFE),
            (JapaneseMecabDictionary::CharInfo{0x3FFFF, 5, 15, true, true}));
  EXPECT_EQ(dictionary.charInfo(0x1F600), dictionary.charInfo(0));
  EXPECT_EQ(dictionary.charInfo(0xFFFF), dictionary.charInfo(0));
  EXPECT_EQ(dictionary.charInfo(0).defaultType, 3);
  EXPECT_EQ(dictionary.system().exactLookup("東京").size(), 1u);
}

TEST_F(JapaneseMecabDictionaryTest, LoadFailures) {
  auto source = japanesetest::Dictionary::standard();
  source.write(folder_.path());
  // unk.dic compiled for other context counts fails after sys.dic passed.
  japanesetest::writeFile(folder_.path() / "unk.dic",
                          japanesetest::lexiconFile(source.unknown, 5, 6));
  EXPECT_EQ(failure([&] { JapaneseMecabDictionary dictionary(folder_.path()); }),
            "MeCab dictionary contexts 5\u00D76 do not match matrix.bin 4\u00D74");

  // Damage piles up from here, and each step reports the newest fault although the older ones
  // remain. That fixes the order: unk.dic is checked before char.bin is read, char.bin before
  // matrix.bin, and the context counts are compared last. Restoring a file between steps would
  // lose this check.
  japanesetest::writeFile(folder_.path() / "matrix.bin", "xy");
  EXPECT_EQ(failure([&] { JapaneseMecabDictionary dictionary(folder_.path()); }),
            "MeCab matrix.bin is truncated");
  std::filesystem::remove(folder_.path() / "char.bin");
  EXPECT_THROW(JapaneseMecabDictionary dictionary(folder_.path()), foundation::FileError);
  japanesetest::writeFile(folder_.path() / "unk.dic", "short");
  EXPECT_EQ(failure([&] { JapaneseMecabDictionary dictionary(folder_.path()); }),
            "MeCab dictionary unk.dic is truncated");
}

}  // namespace
}  // namespace drovan
