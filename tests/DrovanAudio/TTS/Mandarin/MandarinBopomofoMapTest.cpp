/*
 * Pins, through tables of cases, how pinyin is read into syllables and how syllables turn into
 * Bopomofo labels and back. Both pinyin readers give a plain base, with ü spelled v, and a tone
 * from 1 to 5. The labels from encode are not all readable by decode, so the two are not inverses.
 */
#include <gtest/gtest.h>

#include "TTS/Mandarin/MandarinBopomofoMap.h"
#include "TTS/Mandarin/MandarinPinyinNormalizer.h"

namespace drovan {
namespace {

using MandarinPinyinNormalizer::Syllable;

TEST(MandarinPinyinNormalizerTest, NormalizeReadsToneMarks) {
  struct Case {
    const char* input;
    const char* base;
    int tone;
  };
  // A syllable without a tone mark gets tone 5, even the empty one. Letter case is kept, so
  // "Zhōng" gives "Zhong", a base that encode rejects below.
  const Case cases[] = {
      {"lü", "lv", 5},
      {"nǚ", "nv", 3},
      {"Zhōng", "Zhong", 1},
      {"hao", "hao", 5},
      {"", "", 5},
      {"hǎo", "hao", 3},
      {"ḿ", "m", 2},
      {"ǹg", "ng", 4},
      {"zho\u0304ng", "zhong", 1},  // a combining macron is the same character as ō
  };
  for (const auto& c : cases) {
    const Syllable s = MandarinPinyinNormalizer::normalize(c.input);
    EXPECT_EQ(s.base, c.base) << c.input;
    EXPECT_EQ(s.tone, c.tone) << c.input;
    EXPECT_FALSE(s.erhua || s.isErhuaSuffix);
  }
}

TEST(MandarinPinyinNormalizerTest, ParseDigitForm) {
  struct Case {
    const char* input;
    std::optional<Syllable> expected;
  };
  // This form is stricter than normalize: it needs a base followed by one digit from 1 to 5, and
  // refuses a tone mark beside the digit or a space. It also lowers the case, so "ZHONG1" gives
  // "zhong".
  const Case cases[] = {
      {"ZHONG1", Syllable{"zhong", 1}},
      {"lü4", Syllable{"lv", 4}},
      {"lv4", Syllable{"lv", 4}},
      {"zhong5", Syllable{"zhong", 5}},
      {"LÜ3", Syllable{"lv", 3}},
      {"zhōng1", std::nullopt},
      {"zi0", std::nullopt},
      {"zi6", std::nullopt},
      {"zi", std::nullopt},
      {"1", std::nullopt},
      {"zhong 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.input), c.expected) << c.input;
  }
}

TEST(MandarinBopomofoMapTest, EncodeExamples) {
  struct Case {
    const char* syllable;
    int tone;
    bool erhua;
    std::optional<std::string> expected;
  };
  // A tone outside 1 to 5 is not an error: the label just has no digit, as with "ma" and 0 or 6.
  // Erhua puts R before the digit (hua 4 gives ㄏ穵R4), but "ge" takes ㄦ instead. After j the letter
  // u stands for ü, so "ju" gives ㄐㄩ.
  const Case cases[] = {
      {"zhong", 1, false, "ㄓ中1"},   {"zi", 3, false, "ㄗㄭ3"},
      {"shi", 4, false, "ㄕ十4"},     {"yu", 2, false, "ㄩ2"},
      {"you", 3, false, "又3"},       {"wen", 2, false, "文2"},
      {"gui", 4, false, "ㄍ为4"},     {"jiu", 3, false, "ㄐ又3"},
      {"ju", 1, false, "ㄐㄩ1"},      {"jue", 2, false, "ㄐ月2"},
      {"jun", 4, false, "ㄐ云4"},     {"lv", 4, false, "ㄌㄩ4"},
      {"hua", 4, true, "ㄏ穵R4"},     {"ge", 4, true, "ㄍㄦ4"},
      {"er", 2, true, "ㄦR2"},        {"b", 1, false, "ㄅ1"},
      {"ma", 0, false, "ㄇㄚ"},       {"ma", 6, false, "ㄇㄚ"},
      {"ng", 2, false, std::nullopt}, {"Zhong", 1, false, std::nullopt},
      {"", 1, false, std::nullopt},   {"yuan", 2, false, "元2"},
      {"ri", 4, false, "ㄖ十4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.expected)
        << c.syllable << c.tone;
  }
}

TEST(MandarinBopomofoMapTest, DecodeExamples) {
  struct Case {
    const char* label;
    std::optional<Syllable> expected;
  };
  // The tone may be a mark or a digit; with neither it is 1, and ˙ means 5. A lone ㄓ is completed
  // to "zhi", while a lone ㄅ is no syllable. ㄨㄥ reads "weng" by itself but "ong" after an initial.
  const Case cases[] = {
      {"ㄓㄨㄥ", Syllable{"zhong", 1}},
      {"ㄉㄨㄥˋ", Syllable{"dong", 4}},
      {"ㄌㄧㄡˊ", Syllable{"liu", 2}},
      {"ㄍㄨㄟˇ", Syllable{"gui", 3}},
      {"ㄐㄩㄢˇ", Syllable{"juan", 3}},
      {"ㄒㄩㄥˊ", Syllable{"xiong", 2}},
      {"ㄌㄩˋ", Syllable{"lv", 4}},
      {"ㄓ", Syllable{"zhi", 1}},
      {"ㄙ˙", Syllable{"si", 5}},
      {"ㄦ˙", Syllable{"er", 5}},
      {"ㄧ", Syllable{"yi", 1}},
      {"ㄨㄥ", Syllable{"weng", 1}},
      {"ㄩㄥ", Syllable{"yong", 1}},
      {"ㄚ4", Syllable{"a", 4}},
      {"ㄉㄟ3", Syllable{"dei", 3}},
      {"ㄅ", std::nullopt},
      {"ㄝ", std::nullopt},
      {"", std::nullopt},
      {"ㄓ中1", std::nullopt},  // encode's CJK finals are not bopomofo
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MandarinBopomofoMap::decode(c.label), c.expected) << c.label;
  }
}

TEST(MandarinBopomofoMapTest, AllowedPunctuationHasFifteenCharacters) {
  const auto& set = MandarinBopomofoMap::allowedPunctuation();
  // The loop below names eight of the fifteen marks, so this count is what notices one added or
  // lost among the rest.
  EXPECT_EQ(set.size(), 15u);
  for (const char* c : {";", "\u2014", "\u2026", " ", "\"", "\u201C", "\u201D", "/"}) {
    EXPECT_TRUE(set.count(c)) << c;
  }
  EXPECT_FALSE(set.count("\u3002"));
}

}  // namespace
}  // namespace drovan
