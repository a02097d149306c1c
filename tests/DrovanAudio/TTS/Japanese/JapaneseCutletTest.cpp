#include <gtest/gtest.h>

#include "JapaneseTestDictionary.h"
#include "TTS/Japanese/JapaneseCutlet.h"
#include "TTS/Japanese/JapaneseTokenizer.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

namespace jc = JapaneseCutlet;

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(JapaneseCutletTest, NumberReadings) {
  const std::vector<TextCase> cases = {
      {"0", "ゼロ"},
      {"007", "なな"},
      {"10", "じゅう"},
      {"15", "じゅうご"},
      {"20", "にじゅう"},
      {"101", "ひゃくいち"},
      {"300", "さんびゃく"},
      {"1000", "せん"},
      {"1500", "せんごひゃく"},
      {"2024", "にせんにじゅうよん"},
      {"3800", "さんぜんはっぴゃく"},
      {"8005", "はっせんご"},
      {"10000", "いちまん"},
      {"11000", "いちまんいっせん"},
      {"10000000", "いっせんまん"},
      {"100000000", "いちおく"},
      {"100050000", "いちおくごまん"},
      {"200000003", "におくさん"},
      {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
  };
  for (const auto& c : cases) EXPECT_EQ(jc::readNumber(c.input), c.expected) << c.input;
  EXPECT_EQ(jc::readThousands("1000", false), "いっせん");
  EXPECT_EQ(jc::readTens("05"), "ご");
  EXPECT_EQ(jc::readLargeNumber("12345"), "いち まん に せん さんびゃく よん じゅう ご");
}

TEST(JapaneseCutletTest, NormalizeAndPrepareText) {
  const std::vector<TextCase> normalized = {
      {"ｶﾞｲﾄﾞ", "ガイド"}, {"１０円", "１０円"}, {"3～１", "3〜１"}, {"～1", "〜1"},
      {"a～", "a～"},      {"～b", "～b"},       {"ｱ｡", "ア。"},  // a halfwidth run at the very end
  };
  for (const auto& c : normalized) EXPECT_EQ(jc::normalizeText(c.input), c.expected) << c.input;

  const std::vector<TextCase> prepared = {
      {"3〜5", " さんから ご"},
      {"〜a", "〜a"},
      {"～a", "~a"},
      {"ㇰ", "ク"},
      {"１０個", " じゅう個"},
      {"1,000", " いち, ゼロ"},
      {"١٢", "١٢"},  // other scripts' digits
                     // stay
      {"（？）", "(?)"},
  };
  for (const auto& c : prepared) EXPECT_EQ(jc::prepareText(c.input), c.expected) << c.input;
  EXPECT_TRUE(jc::isDecimalDigit("١"));
  EXPECT_FALSE(jc::isDecimalDigit("12"));
  EXPECT_FALSE(jc::isDecimalDigit("½"));
}

// Digits and kanji numerals go through the same reading, with the counter after them and its
// sound changes; kanji numerals that are part of a word stay for the dictionary.
TEST(JapaneseCutletTest, NumbersWithCounters) {
  const std::vector<TextCase> cases = {
      {"3本", " さんぼん"},
      {"三本", " さんぼん"},
      {"6本", " ろっぽん"},
      {"1本", " いっぽん"},
      {"4本", " よんほん"},
      {"100本", " ひゃっぽん"},
      {"300本", " さんびゃっぽん"},
      {"1000本", " せんぼん"},
      {"8匹", " はっぴき"},
      {"3匹", " さんびき"},
      {"3杯", " さんばい"},
      {"十杯", " じゅっぱい"},
      {"10分", " じゅっぷん"},
      {"3分", " さんぷん"},
      {"2分", " にふん"},
      {"9時", " くじ"},
      {"4時", " よじ"},
      {"七時", " しちじ"},
      {"14時", " じゅうよじ"},
      {"4月", " しがつ"},
      {"四月", " しがつ"},
      {"9月", " くがつ"},
      {"11月", " じゅういちがつ"},
      {"一人", " ひとり"},
      {"二人", " ふたり"},
      {"4人", " よにん"},
      {"3人", " さんにん"},
      {"1つ", " ひとつ"},
      {"三つ", " みっつ"},
      {"20日", " はつか"},
      {"14日", " じゅうよっか"},
      {"1日", " いちにち"},
      {"5月1日", " ごがつ ついたち"},
      {"三百", " さんびゃく"},
      {"八百", " はっぴゃく"},
      {"三千", " さんぜん"},
      {"六百円", " ろっぴゃく円"},
      {"二千二十四年", " にせんにじゅうよん年"},
      {"十五", " じゅうご"},
      {"13月", " じゅうさん月"},
      {"十二月三日", " じゅうにがつ三日"},
      {"三時間", " さんじ間"},
      // Left to the dictionary: words, a kanji date without a counter, 十分 and 一日, and the
      // words that a kanji numeral begins.
      {"統一", "統一"},
      {"万一", "万一"},
      {"一九九八年", "一九九八年"},
      {"十分", "十分"},
      {"一日", "一日"},
      {"一緒", "一緒"},
      {"唯一人", "唯一人"},
      {"千葉", "千葉"},
      {"八百屋", "八百屋"},
      {"八百長", "八百長"},
      {"五十嵐", "五十嵐"},
      {"三日月", "三日月"},
      {"一人前", "一人前"},
      {"四日市", "四日市"},
  };
  for (const auto& c : cases) EXPECT_EQ(jc::prepareText(c.input), c.expected) << c.input;
}

TEST(JapaneseCutletTest, KanaContextRules) {
  const std::vector<TextCase> cases = {
      {"かった", "kaʔta"},
      {"きゃ", "kʲa"},
      {"きぃ", "kʲi"},
      {"かぁ", "ka"},
      {"あっぁ", "a"},  // っ before a small kana, and the small kana, add
                        // nothing
      {"こーひー", "koːçiː"},
      {"かゞ", "kaɡa"},
      {"ゞか", "ka"},
      {"かゝ", "kaか"},
      {"ゔゅ", "bʲɨ"},
      {"ゔょ", "bʲo"},
      {"ゔぁ", "va"},
      {"か\u3099", "ɡa"},  // a combining voiced mark meets the precomposed
                           // entry
      {"あ々", "a"},
      {"「。」", "“.”"},
      {"漢", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jc::wordPhonemes({"x\u3042", c.input, 6}), c.expected) << c.input;
  }
  // The moraic nasal takes the place of the next kana's first sound.
  const std::vector<std::pair<std::string, std::string>> nasal = {
      {"ぱ", "m"}, {"ば", "m"}, {"ま", "m"}, {"か", "ŋ"}, {"が", "ŋ"}, {"に", "ɲ"}, {"ち", "ɲ"},
      {"じ", "ɲ"}, {"な", "n"}, {"た", "n"}, {"だ", "n"}, {"ら", "n"}, {"ず", "n"}, {"さ", "ɴ"},
      {"ざ", "ɴ"}, {"は", "ɴ"}, {"や", "ɴ"}, {"あ", "ɴ"}, {"", "ɴ"},   {"漢", "ɴ"},
  };
  for (const auto& [next, expected] : nasal) {
    std::optional<std::string_view> following;
    if (!next.empty()) following = next;
    EXPECT_EQ(jc::kanaPhoneme("あ", "ん", following), expected) << next;
  }
  EXPECT_EQ(jc::voicedKana("ほ"), "ぼ");
  EXPECT_EQ(jc::voicedKana("ま"), std::nullopt);
}

TEST(JapaneseCutletTest, WordPhonemesByCategory) {
  EXPECT_EQ(jc::wordPhonemes({"ABC", "", 2}), "ABC");    // ASCII passes in any category
  EXPECT_EQ(jc::wordPhonemes({"漢字", "漢字", 2}), "");  // silent category
  EXPECT_EQ(jc::wordPhonemes({"「★」", "", 3}), "“★”");  // symbols through the table
  EXPECT_EQ(jc::hiraganaScalars("トーキョーヽヷァヶ"), "とーきょーヽヷぁゖ");
}

TEST(JapaneseCutletTest, SokuonSpacing) {
  const std::vector<TextCase> cases = {
      {"ka ʔta", "kaʔta"}, {"kaʔ ta", "kaʔta"},  {"a, ʔa", "a, ʔa"}, {"a… ʔa", "a… ʔa"},
      {"a” ʔa", "a” ʔa"},  {"aʔ \"b", "aʔ \"b"}, {"aʔ «b", "aʔ «b"}, {"aʔ “b", "aʔ “b"},
      {"aʔ ", "aʔ"},       {" ʔa", " ʔa"},  // a space at the very start stays
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(jc::joinSokuon(c.input), c.expected) << c.input;
}

TEST(JapaneseCutletTest, TokensMergeListedRunsAndPlaceSpaces) {
  const jc::WordList words = jc::makeWordList("あい\n");
  const std::vector<jc::Word> run = {{"あ", "あ", 6}, {"い", "い", 6}, {"う", "う", 6}};
  // あい is listed, あいう is not: one merged token and one single.
  EXPECT_EQ(jc::makeTokens(run, words), (std::vector<jc::Token>{{"ai", true}, {"ɯ", true}}));
  // A run ends where the category changes.
  const std::vector<jc::Word> split = {{"あ", "あ", 6}, {"い", "い", 2}};
  EXPECT_EQ(jc::makeTokens(split, words).size(), 2u);

  const std::vector<jc::Word> marks = {
      {"「", "「", 6}, {"さくら", "さくら", 6}, {"」", "」", 6}, {"。", "。", 6},
      {"・", "・", 6}, {"(", "(", 6},           {"x", "x", 6},   {"っ", "", 3}};
  EXPECT_EQ(jc::makeTokens(marks, {}), (std::vector<jc::Token>{{"“", false},
                                                               {"sakɯɾa", false},
                                                               {"”", false},
                                                               {".", true},
                                                               {" ", true},
                                                               {"(", false},
                                                               {"x", true},
                                                               {"", true}}));
}

class JapaneseConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto source = japanesetest::Dictionary::standard();
    source.write(folder_.path());
    tokenizer_ = std::make_unique<JapaneseTokenizer>(
        std::make_shared<const JapaneseMecabDictionary>(folder_.path()));
  }

  foundation::TemporaryDirectory folder_{std::filesystem::temp_directory_path(), "cutlet"};
  std::unique_ptr<JapaneseTokenizer> tokenizer_;
};

TEST_F(JapaneseConvertTest, WholeTexts) {
  const jc::WordList listed = jc::makeWordList("東京都\n");
  const std::vector<TextCase> cases = {
      {"", ""},
      {"東京都に行く", "toːkʲoːto ɲi ikɯ"},
      {"「さくら」。", "“sakɯɾa”."},
      {"（さくら）", "«sakɯɾa»"},
      {"学校", "ɡaʔkoː"},
      {"日本", "ɲiʔpoɴ"},
      {"3〜5", "saŋkaɾa ɡo"},
      {"コーヒー・さくら", "koːçiː sakɯɾa"},
      {"私はABC", "βataɕi βa ABC"},
      {"漢", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jc::convert(c.input, *tokenizer_, listed), c.expected) << c.input;
  }
  EXPECT_EQ(jc::convert("東京都に行く", *tokenizer_, {}), "toːkʲoː to ɲi ikɯ");
}

}  // namespace
}  // namespace drovan
