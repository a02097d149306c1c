#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "JapaneseTestDictionary.h"
#include "TTS/Japanese/JapaneseCutlet.h"
#include "TTS/Japanese/JapaneseTokenizer.h"
#include "TTS/Text/NemoTextNormalizer.h"
#include "foundation/TemporaryDirectory.h"
#include "foundation/Unicode.h"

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
      {"3本", " さん本"},  // counters are read only over the segmenter's words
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

// A kanji number whose numerals the dictionary would read one by one where the number sounds
// otherwise (三百 さんびゃく) is read out in katakana between spaces, so that the tokenizer keeps
// the reading whole; so is a number with the counter read with it: a day after a month, the end
// of a range before 日 or 人. Before any other counter a number is read as it is: digits in
// hiragana, kanji numbers by the dictionary. Other kanji numbers, a counter that begins a longer
// word and the words a kanji numeral begins stay for the dictionary.
// Over a dictionary that holds the numerals and counters as words of their own.
TEST(JapaneseCutletTest, NumbersWithCounters) {
  auto source = japanesetest::Dictionary::standard();
  std::istringstream words(
      "〇 零 一 二 三 四 五 六 七 八 九 十 百 千 万 本 匹 杯 分 人 つ 日 月 時 円 年 時間 半 "
      "ファイル の 八百屋 八百長 三日月 一人前 四日市 八百万 と 九十九 千八 十分 千歳 を");
  for (std::string word; words >> word;) source.system.push_back({word, 1, 1, 1000, "名詞,*,*"});
  const foundation::TemporaryDirectory folder(std::filesystem::temp_directory_path(), "cutlet");
  source.write(folder.path());
  const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(folder.path()));
  JapaneseTokenizer::Workspace workspace;
  const std::vector<TextCase> cases = {
      {"3本", " さん本"},
      {"三本", "三本"},
      {"6本", " ろく本"},
      {"1本", " いち本"},
      {"4本", " よん本"},
      {"100本", " ひゃく本"},
      {"300本", " さんびゃく本"},
      {"1000本", " せん本"},
      // No counter is read with its number but a day after a month and the end of a range.
      {"8匹", " はち匹"},
      {"3杯", " さん杯"},
      {"十杯", "十杯"},
      {"10分", " じゅう分"},
      {"9時", " きゅう時"},
      {"七時", "七時"},
      {"4月", " よん月"},
      {"四月", "四月"},
      {"一人", "一人"},
      {"二人", "二人"},
      {"4人", " よん人"},
      {"三つ", "三つ"},
      {"8日", " はち日"},
      {"20日", " にじゅう日"},
      {"一時ファイル", "一時ファイル"},
      // Long vowels as the dictionary writes them (九 キュー, 十 ジュー, トー, 八日 ヨーカ).
      {"9本", " きゅう本"},
      {"5月8日", " ご月 ヨーカ "},
      {"5月10日", " ご月 トーカ "},
      {"八千八百五十九", " ハッセンハッピャクゴジューキュー "},
      {"5月20日", " ご月 ハツカ "},
      {"5月14日", " ご月 ジューヨッカ "},
      {"5月1日", " ご月 ツイタチ "},
      {"三百", " サンビャク "},
      {"八百", " ハッピャク "},
      {"三千", " サンゼン "},
      {"三百八", " サンビャクハチ "},
      {"六百円", " ロッピャク 円"},
      {"百四万八千五百七十五", " ヒャクヨンマンハッセンゴヒャクナナジューゴ "},
      {"13月", " じゅうさん月"},
      {"十二月三日", "十二月 ミッカ "},
      // A range before 日 or 人 is a count (にさんにち), its first number read alone; a counter
      // written apart from its number is not read with it.
      {"２、３日", " に、 サンニチ "},
      {"１、２日", " いち、 ニニチ "},
      {"二、三日", "二、 サンニチ "},
      {"1、2人", " いち、 に人"},
      {"360 日", " さんびゃくろくじゅう 日"},
      {"2 つ", " に つ"},
      // Left to the dictionary: words, kanji numbers it reads right numeral by numeral or holds
      // as a word (八百万), a kanji date without a counter, 十分 and 一日, zero (零時 れいじ), a
      // counter that begins a longer word (時間, 分の of a fraction) and the words that a kanji
      // numeral begins.
      {"統一", "統一"},
      {"万一", "万一"},
      {"一九九八年", "一九九八年"},
      {"十五", "十五"},
      {"二千二十四年", "二千二十四年"},
      {"六千四百二十九は数です。", "六千四百二十九は数です。"},
      {"十分", "十分"},
      {"一日", "一日"},
      {"零時", "零時"},
      {"三時間", "三時間"},
      {"二時間半", "二時間半"},
      {"百分の一", "百分の一"},
      {"一緒", "一緒"},
      {"唯一人", "唯一人"},
      {"千葉", "千葉"},
      {"八百屋", "八百屋"},
      {"八百長", "八百長"},
      {"八百万", "八百万"},
      {"五十嵐", "五十嵐"},
      {"三日月", "三日月"},
      {"一人前", "一人前"},
      {"四日市", "四日市"},
      // Digits without a counter keep their hiragana reading, also before a longer word.
      {"2時間半", " に時間半"},
      {"100分の1", " ひゃく分の いち"},
      {"0時", " ゼロ時"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jc::prepareText(c.input, tokenizer, workspace), c.expected) << c.input;
  }

  // Through the "ja" grammar, which writes digits in kanji and says which numerals it wrote: a
  // run holding one is a number (800万 八百万), however far the texts have drifted apart before
  // it; the numerals the author wrote stay words, also right beside the grammar's.
  struct SpokenCase {
    std::string written;
    std::string spoken;  // what the grammar makes of it
    std::string expected;
  };
  const std::vector<SpokenCase> spokenCases = {
      {"800万", "八百万", " ハッピャクマン "},
      {"８００万", "八百万", " ハッピャクマン "},
      {"八百万", "八百万", "八百万"},
      {"八百万と800万", "八百万と八百万", "八百万と ハッピャクマン "},
      {"800万と八百万", "八百万と八百万", " ハッピャクマン と八百万"},
      {"2024年の八百万と800万", "二千二十四年の八百万と八百万",
       "二千二十四年の八百万と ハッピャクマン "},
      {"300", "三百", " サンビャク "},
      {"8百万", "八百万", " ハッピャクマン "},
      // Numerals the author wrote after the digits are theirs, not the grammar's.
      {"800万を八等分", "八百万を八等分", " ハッピャクマン を八等分"},
      {"8000000は八年分", "八百万は八年分", " ハッピャクマン は八年分"},
      {"正解は8000000、八百万ではない。", "正解は八百万、八百万ではない。",
       "正解は ハッピャクマン 、八百万ではない。"},
      {"八百万を八つに", "八百万を八つに", "八百万を八つに"},
      // Nor before them, whatever the grammar makes of the digits.
      {"1,000、八百万", "千、八百万", " セン 、八百万"},
      {"1/2の800万", "二分の一の八百万", " ニ 分の イチ の ハッピャクマン "},
      // Numerals the grammar wrote that the segmenter takes as a word, the whole run or two
      // numerals or more of it, are the number; the author's keep the word, and so does a run
      // ending inside a longer word.
      {"99を", "九十九を", " キュージューキュー を"},
      {"九十九を", "九十九を", "九十九を"},
      {"1080を", "千八十を", " センハチジュー を"},
      {"10分", "十分", " ジュー 分"},
      {"十分", "十分", "十分"},
      {"1000歳", "千歳", "千歳"},
      {"0、1日", "零、一日", "零、一日"},  // 一日 stays the dictionary's
  };
  for (const auto& c : spokenCases) {
    const auto spoken = NemoTextNormalizer::normalizeMarked(jc::normalizeText(c.written),
                                                            NemoTextNormalizer::Language::japanese);
    EXPECT_EQ(spoken.text, c.spoken) << c.written;
    EXPECT_EQ(jc::prepareText(spoken.text, tokenizer, workspace, spoken.verbalized), c.expected)
        << c.written;
  }
  // Without flags every kanji run is the author's.
  EXPECT_EQ(jc::prepareText("八百万", tokenizer, workspace, {}), "八百万");
}

// The flags of what the grammar wrote follow the text through its preparation (between
// brackets: the flagged bytes; expected: one flag per prepared character).
TEST(JapaneseCutletTest, GrammarFlagsFollowThePreparation) {
  const std::vector<TextCase> cases = {
      {"[八百]万", "110"},
      {"[〜]5", "110"},    // a tilde before a digit reads から
      {"㈱[八]", "0001"},  // NFKC writes (株)
      {"[㈱]八", "1110"},
      {"[\uFF76\uFF9E]八", "10"},  // halfwidth ｶﾞ, one character: ガ
      {"[１２]三", "110"},         // full-width digits become ASCII
      {"a\u0301[八]", "01"},       // one character with its mark
      {"[a]\u0301八", "10"},       // a character flagged where any of its bytes is
      {"ㇰ[八]", "01"},            // small katakana become full-size
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto flagged = japanesetest::grammarText(c.input);
    std::string shown;
    for (const bool flag : jc::verbalizedCharacters(flagged.text, flagged.verbalized)) {
      shown += flag ? '1' : '0';
    }
    EXPECT_EQ(shown, c.expected) << c.input;
  }
  // Flags that are not one a byte say nothing.
  EXPECT_TRUE(jc::verbalizedCharacters("八百", std::vector<bool>(2, true)).empty());
  EXPECT_TRUE(jc::verbalizedCharacters("八百", {}).empty());
}

// Texts of digit strings (full-width too), fractions, ranges, numbers with separators, telephone
// numbers, times, numerals the author wrote (a name among them), particles, punctuation and
// words, in any order and spacing, through the real "ja" grammar: every numeral a token the
// grammar read wrote is flagged, none the author wrote. Which are the author's comes from the
// same text with each of the author's numerals put as 猫, which the grammar keeps in place:
// where the grammar's outputs of the two texts differ, the numeral is the author's.
TEST(JapaneseCutletTest, GrammarNumeralsForDigitsAreMarked) {
  // The author's numerals, some after a family name (佐藤三百, a given name).
  const std::vector<std::pair<std::string, std::string>> numerals = {
      {"", "八"},     {"", "八百"},     {"", "三"},      {"", "十"}, {"", "万"},
      {"", "八百万"}, {"", "一二"},     {"", "千"},      {"", "零"}, {"", "〇"},
      {"", "六"},     {"佐藤", "三百"}, {"山田", "三百"}};
  const std::vector<std::string> numbers = {
      "1/3",       "1/2",    "3/4",          "1-800", "100~800", "3〜5",         "1,000",
      "1,000,000", "80,000", "03-1234-5678", "10:30", "8:05:09", "090-1234-5678"};
  const std::vector<std::string> others = {
      "を", "は", "が", "の", "と", "、", "。",   "，",   "・",       "等分",
      "月", "人", "屋", "円", "年", "日", "東京", "佐藤", "ファイル", "abc",
      "-",  ".",  ",",  ":",  "/",  "%",  "(",    ")",    "から"};
  std::mt19937 random(20261218);
  auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  auto digitString = [&] {
    const std::size_t length = 1 + pick(9);
    const bool fullWidth = pick(4) == 0;
    std::string digits;
    for (std::size_t k = 0; k < length; ++k) {
      const char digit = char('0' + pick(10));
      digits += fullWidth ? foundation::utf8String(std::u32string(1, U'０' + (digit - '0')))
                          : std::string(1, digit);
    }
    return digits;
  };
  auto characters = [](const std::string& text) {
    return foundation::graphemeClusters(foundation::nfkc(text));
  };
  auto isKanjiNumeral = [](const std::string& c) {
    return c.size() == 3 &&
           std::string_view("〇零一二三四五六七八九十百千万億").find(c) != std::string_view::npos;
  };
  auto spoken = [](const std::string& text) {
    return NemoTextNormalizer::normalizeMarked(jc::normalizeText(text),
                                               NemoTextNormalizer::Language::japanese);
  };
  const std::string stand = "猫";
  int checked = 0;
  for (int sample = 0; sample < 300; ++sample) {
    std::string text, masked;
    const std::size_t pieces = 2 + pick(7);
    for (std::size_t p = 0; p < pieces; ++p) {
      if (p > 0 && pick(3) == 0) {
        text += ' ';
        masked += ' ';
      }
      const std::size_t kind = pick(4);
      if (kind == 0 || kind == 1) {
        const std::string digits = kind == 0 ? digitString() : numbers[pick(numbers.size())];
        text += digits;
        masked += digits;
      } else if (kind == 2) {
        const auto& [name, numeral] = numerals[pick(numerals.size())];
        text += name + numeral;
        masked += name;
        for (std::size_t k = 0; k < foundation::graphemeClusters(numeral).size(); ++k) {
          masked += stand;
        }
      } else {
        const std::string& other = others[pick(others.size())];
        text += other;
        masked += other;
      }
    }
    const NemoTextNormalizer::SpokenText normalized = spoken(text);
    const std::vector<std::string> output = characters(normalized.text);
    const std::vector<std::string> outputMasked = characters(spoken(masked).text);
    ASSERT_EQ(output.size(), outputMasked.size()) << text << " / " << masked;
    const std::vector<bool> marks =
        jc::verbalizedCharacters(normalized.text, normalized.verbalized);
    ASSERT_EQ(marks.size(), output.size()) << text;
    std::string shown;  // the output with the marked numerals between brackets
    bool right = true;
    for (std::size_t k = 0; k < output.size(); ++k) {
      const bool numeral = isKanjiNumeral(output[k]);
      const bool authors = output[k] != outputMasked[k];
      ASSERT_TRUE(!authors || (numeral && outputMasked[k] == stand))
          << "the grammar wrote the two texts apart: " << text << " / " << masked;
      if (numeral && marks[k] == authors) right = false;
      shown += numeral && marks[k] ? "[" + output[k] + "]" : output[k];
    }
    EXPECT_TRUE(right) << text << " -> " << shown;
    ++checked;
  }
  EXPECT_EQ(checked, 300);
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

// Over a dictionary, its segmenter's words decide where a number and its counter stand alone:
// a word the dictionary holds is never cut (四つん這い, 統一, 時間 after 三); before a counter
// that is not read with its number (つ, 月, 時) the number stays the dictionary's.
TEST_F(JapaneseConvertTest, NumbersStandAloneOnlyBetweenWords) {
  auto source = japanesetest::Dictionary::standard();
  source.system.push_back({"四つん這い", 1, 1, 1000, "名詞,ヨツンバイ,ヨツンバイ"});
  source.system.push_back({"時間", 1, 1, 1000, "名詞,ジカン,ジカン"});
  source.system.push_back({"統一", 1, 1, 1000, "名詞,トーイツ,トウイツ"});
  source.system.push_back({"の", 2, 2, 500, "助詞,ノ,ノ"});
  const foundation::TemporaryDirectory folder(std::filesystem::temp_directory_path(), "cutlet");
  source.write(folder.path());
  const JapaneseTokenizer tokenizer(std::make_shared<const JapaneseMecabDictionary>(folder.path()));
  JapaneseTokenizer::Workspace workspace;
  const std::vector<TextCase> cases = {
      {"四つん這い", "四つん這い"},
      {"統一", "統一"},
      {"三時間", "三時間"},
      {"3時間", " さん時間"},
      {"百分の一", "百分の一"},
      {"三本と四つ", "三本と四つ"},
      {"十月", "十月"},
      {"4時間", " よん時間"},
      {"二十四時間", "二十四時間"},
      {"一時ファイル", "一時ファイル"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jc::prepareText(c.input, tokenizer, workspace), c.expected) << c.input;
  }
}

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
