#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <tuple>

#include "TTS/Mandarin/MandarinBopomofoMap.h"
#include "TTS/Mandarin/MandarinG2P.h"
#include "TTS/Mandarin/MandarinPinyinNormalizer.h"
#include "TTS/Shared/KokoroAneError.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Strings = std::vector<std::string>;

MandarinPinyinDict testDict() {
  MandarinPinyinDict::Singles singles = {
      {U'你', {"nǐ"}},  {U'好', {"hǎo", "hào"}},  {U'世', {"shì"}},  {U'界', {"jiè"}},
      {U'一', {"yī"}},  {U'会', {"huì", "kuài"}}, {U'儿', {"ér"}},   {U'行', {"xíng", "háng"}},
      {U'三', {"sān"}}, {U'个', {"gè"}},          {U'嗯', {"ńg"}},   {U'业', {"yè"}},
      {U'不', {"bù"}},  {U'是', {"shì"}},         {U'走', {"zǒu"}},  {U'空', {}},
      {U'部', {"bù"}},  {U'队', {"duì"}},         {U'依', {"yī"}},   {U'赖', {"lài"}},
      {U'去', {"qù"}},  {U'壹', {"yī"}},          {U'万', {"wàn"}},  {U'壱', {"yī"}},
      {U'要', {"yào"}}, {U'医', {"yī"}},          {U'院', {"yuàn"}}, {U'\uF967', {"bù"}},
      {U'弌', {"yī"}},  {U'日', {"rì"}},          {U'心', {"xīn"}}};
  MandarinPinyinDict::Phrases phrases = {{"你好", {"nǐ", "hǎo"}}, {"行业", {"háng", "yè"}}};
  return MandarinPinyinDict(phrases, singles);
}

class FakeG2pw : public MandarinG2pwModel {
 public:
  std::map<int, std::string> answer;
  bool fail = false;
  std::vector<int> seenTargets;
  std::map<int, std::vector<MandarinPinyinNormalizer::Syllable>> seenReadings;
  std::map<int, std::string> disambiguate(
      const std::vector<std::string>&, const std::vector<int>& targets,
      const std::map<int, std::vector<MandarinPinyinNormalizer::Syllable>>& readings) override {
    seenTargets = targets;
    seenReadings = readings;
    if (fail) throw std::runtime_error("model exploded");
    return answer;
  }
};

std::string failureOf(const MandarinG2P& g2p, std::string_view text) {
  try {
    g2p.phonemizeImpl(text);
  } catch (const KokoroAneError& error) {
    return error.payload();
  }
  return "no error";
}

TEST(MandarinG2PTest, PhonemizesWithWordsPunctuationAndSandhi) {
  const MandarinG2P g2p(testDict(), std::nullopt, nullptr);
  struct Case {
    const char* input;
    const char* phonemes;
  };
  const Case cases[] = {
      {"你好", "ㄋㄧ2ㄏㄠ3"},                  // phrase, third-tone sandhi
      {"世界", "ㄕ十4/ㄐㄝ4"},                 // two single words
      {"abc你", "abcㄋㄧ3"},                   // literal ASCII run
      {"一会儿", "ㄧ2ㄏ为R4"},                 // yi sandhi, erhua folded
      {"3个", "ㄙㄢ1/ㄍㄜ4"},                  // numbers first
      {"不是", "ㄅㄨ2ㄕ十4"},                  // bu sandhi, one prosodic word
      {"行业", "ㄏㄤ2ㄝ4"},                    // the phrase reading wins
      {"行走", "ㄒ应2/ㄗㄡ3"},                 // first single reading
      {"你 \t 好", "ㄋㄧ3 ㄏㄠ3"},             // whitespace collapsed
      {"㐀你", "㐀ㄋㄧ3"},                     // no reading: literal
      {"空你", "空ㄋㄧ3"},                     // empty reading list: literal
      {"嗯你", "ㄋㄧ3"},                       // untranslatable syllable dropped
      {"《你好》", "\u201Cㄋㄧ2ㄏㄠ3\u201D"},  // leading space trimmed by rule
  };
  for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.input), c.phonemes) << c.input;

  EXPECT_EQ(failureOf(g2p, ""), "(empty input)");
  EXPECT_EQ(failureOf(g2p, " \n\u3000"), "(empty input)");
  EXPECT_EQ(failureOf(g2p, "嗯"), "Mandarin G2P produced no phonemes for input '嗯'");
}

// The tone changes of 不 and 一 reach the syllables read from 不 and 一 alone (and from 壹 and 壱,
// the 一 of amounts, and 弌, its old form), whatever selector, joiner or mark follows them and in
// any canonically equal spelling (U+F967), also after a folded 儿 (the characters stay in step with
// the syllables).
TEST(MandarinG2PTest, ToneChangesOfBuAndYiKeepToTheirCharacters) {
  const MandarinG2P g2p(testDict(), std::nullopt, nullptr);
  struct Case {
    const char* text;
    std::vector<std::tuple<const char*, int, bool>> syllables;  // base, tone, erhua
  };
  const Case cases[] = {
      {"部队不是", {{"bu", 4, false}, {"dui", 4, false}, {"bu", 2, false}, {"shi", 4, false}}},
      {"依赖一个", {{"yi", 1, false}, {"lai", 4, false}, {"yi", 2, false}, {"ge", 4, false}}},
      {"一会儿不去", {{"yi", 2, false}, {"hui", 4, true}, {"bu", 2, false}, {"qu", 4, false}}},
      {"壹万", {{"yi", 2, false}, {"wan", 4, false}}},
      {"不\uFE00去依\uFE00赖",
       {{"bu", 2, false}, {"qu", 4, false}, {"yi", 1, false}, {"lai", 4, false}}},
      {"不\u200D是一\u200C个",
       {{"bu", 2, false}, {"shi", 4, false}, {"yi", 2, false}, {"ge", 4, false}}},
      {"壹\u200D万壱万",
       {{"yi", 2, false}, {"wan", 4, false}, {"yi", 2, false}, {"wan", 4, false}}},
      {"弌日弌\u200C心", {{"yi", 2, false}, {"ri", 4, false}, {"yi", 4, false}, {"xin", 1, false}}},
      {"不\U000E0100去一\U000E0101个",
       {{"bu", 2, false}, {"qu", 4, false}, {"yi", 2, false}, {"ge", 4, false}}},
      {"不\u0332要\u0332", {{"bu", 2, false}, {"yao", 4, false}}},
      {"1\uFE0F\u20E3个", {{"yi", 2, false}, {"ge", 4, false}}},
      {"\uF967是", {{"bu", 2, false}, {"shi", 4, false}}},
      {"部\u200D队依\U000E0100赖医\u0332院",
       {{"bu", 4, false},
        {"dui", 4, false},
        {"yi", 1, false},
        {"lai", 4, false},
        {"yi", 1, false},
        {"yuan", 4, false}}},
  };
  for (const auto& c : cases) {
    std::string expected;
    for (const auto& [base, tone, erhua] : c.syllables)
      expected += MandarinBopomofoMap::encode(base, tone, erhua).value_or("?");
    std::string phonemes = g2p.phonemize(c.text);
    std::erase(phonemes, '/');
    EXPECT_EQ(phonemes, expected) << c.text;
  }
}

TEST(MandarinG2PTest, PunctuationSourcesCountScalars) {
  const MandarinG2P g2p(testDict(), std::nullopt, nullptr);
  const auto result = g2p.phonemizeImpl("你好，世界。");
  EXPECT_EQ(result.phonemes, "ㄋㄧ2ㄏㄠ3, ㄕ十4/ㄐㄝ4.");
  EXPECT_EQ(result.punctuationSources, (MandarinG2P::PunctuationSources{{6, "，"}, {15, "。"}}));
  const auto ascii = g2p.phonemizeImpl("你!");
  EXPECT_EQ(ascii.punctuationSources, (MandarinG2P::PunctuationSources{{3, "!"}}));

  // Over a long text every offset still points at its mark in the phonemes (the count runs
  // on from mark to mark instead of starting again).
  std::string text;
  for (int i = 0; i < 300; ++i) text += i % 2 == 0 ? "你好，世界。" : "abc世界!";
  const auto many = g2p.phonemizeImpl(text);
  const std::u32string phonemes = foundation::unicodeScalars(many.phonemes);
  ASSERT_EQ(many.punctuationSources.size(), 450u);
  for (const auto& [offset, source] : many.punctuationSources) {
    ASSERT_LT(offset, static_cast<std::int64_t>(phonemes.size()));
    const char32_t mark = phonemes[offset];
    EXPECT_TRUE(source == "，"   ? mark == U','
                : source == "。" ? mark == U'.'
                                 : mark == U'!')
        << offset << " " << source;
  }
}

TEST(MandarinG2PTest, PolyphoneModelAnswersAndFailures) {
  auto fake = std::make_shared<FakeG2pw>();
  const MandarinG2P g2p(testDict(), std::nullopt, fake);

  fake->answer = {{0, "ㄏㄤˊ"}};
  EXPECT_EQ(g2p.phonemize("行走"), "ㄏㄤ2/ㄗㄡ3");
  EXPECT_EQ(fake->seenTargets, (std::vector<int>{0}));
  ASSERT_EQ(fake->seenReadings.at(0).size(), 2u);
  EXPECT_EQ(fake->seenReadings.at(0)[1].base, "hang");

  fake->answer = {{0, "not bopomofo"}};
  EXPECT_EQ(g2p.phonemize("行走"), "ㄒ应2/ㄗㄡ3");
  fake->answer = {};
  EXPECT_EQ(g2p.phonemize("行走"), "ㄒ应2/ㄗㄡ3");
  fake->fail = true;
  EXPECT_EQ(g2p.phonemize("行走"), "ㄒ应2/ㄗㄡ3");
  // Phrase readings are not targets.
  fake->fail = false;
  fake->seenTargets = {99};
  EXPECT_EQ(g2p.phonemize("行业"), "ㄏㄤ2ㄝ4");
  EXPECT_EQ(fake->seenTargets, (std::vector<int>{99}));
}

TEST(MandarinG2PTest, CustomLexiconAndSegmenter) {
  MandarinG2P g2p(testDict(), MandarinCustomLexicon::parse("好 @ㄏㄠ4\n世界 shi4 jie4\n"));
  EXPECT_EQ(g2p.phonemize("好"), "ㄏㄠ4");
  EXPECT_EQ(g2p.phonemize("世界"), "ㄕ十4ㄐㄝ4");  // one lexicon word
  g2p.customLexicon = MandarinCustomLexicon::empty();
  EXPECT_EQ(g2p.phonemize("世界"), "ㄕ十4/ㄐㄝ4");

  // A segmenter that joins every two characters.
  const double inf = std::numeric_limits<double>::infinity();
  MandarinJiebaHmmTables tables(
      {0, -inf, -inf, -5},
      {{-inf, -inf, 0, -inf}, {-inf, -inf, -inf, -inf}, {0, -inf, -inf, -5}, {0, -inf, -inf, -5}},
      {});
  const MandarinG2P withHmm(testDict(), MandarinJiebaHmm(tables), nullptr);
  EXPECT_EQ(withHmm.phonemize("世界"), "ㄕ十4ㄐㄝ4");
}

// 一 changes its tone before another syllable, also where it is an ordinal (第一), part of a
// number read digit by digit (years, 十一) or the middle of a reduplicated verb: the words cannot
// tell an ordinal's 一 from one that opens the next word (府第 一落成), a digit that ends another
// word of numerals from a 一 the text writes after it, nor a verb said twice from a noun. Without
// a segmenter each character is a word.
TEST(MandarinG2PTest, ToneOfYiFollowsItsUse) {
  MandarinPinyinDict::Singles singles = {
      {U'一', {"yī"}},   {U'第', {"dì"}},  {U'名', {"míng"}}, {U'九', {"jiǔ"}},  {U'八', {"bā"}},
      {U'年', {"nián"}}, {U'十', {"shí"}}, {U'月', {"yuè"}},  {U'看', {"kàn"}},  {U'想', {"xiǎng"}},
      {U'天', {"tiān"}}, {U'个', {"gè"}},  {U'二', {"èr"}},   {U'零', {"líng"}}, {U'统', {"tǒng"}},
      {U'千', {"qiān"}}, {U'百', {"bǎi"}}, {U'万', {"wàn"}},  {U'唯', {"wéi"}},  {U'执', {"zhí"}},
      {U'行', {"xíng"}}, {U'做', {"zuò"}}, {U'直', {"zhí"}},  {U'到', {"dào"}},  {U'起', {"qǐ"}},
      {U'三', {"sān"}},  {U'比', {"bǐ"}},  {U'路', {"lù"}},   {U'共', {"gòng"}}, {U'般', {"bān"}},
      {U'下', {"xià"}},  {U'子', {"zi"}},  {U'级', {"jí"}},   {U'斤', {"jīn"}},  {U'家', {"jiā"}},
      {U'人', {"rén"}}};
  const MandarinPinyinDict::Phrases phrases = {
      {"执行", {"zhí", "xíng"}}, {"一直", {"yī", "zhí"}},         {"一共", {"yī", "gòng"}},
      {"一路", {"yī", "lù"}},    {"一下子", {"yī", "xià", "zi"}}, {"一般", {"yī", "bān"}},
      {"第一", {"dì", "yī"}},    {"一家人", {"yī", "jiā", "rén"}}};
  const MandarinG2P g2p(MandarinPinyinDict(phrases, singles), std::nullopt, nullptr);
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, int>> syllables;
  };
  const Case cases[] = {
      {"第一名", {{"di", 4}, {"yi", 4}, {"ming", 2}}},
      {"一天", {{"yi", 4}, {"tian", 1}}},
      {"一天一天", {{"yi", 4}, {"tian", 1}, {"yi", 4}, {"tian", 1}}},
      {"一个", {{"yi", 2}, {"ge", 4}}},
      {"统一", {{"tong", 3}, {"yi", 1}}},
      {"一千零一百", {{"yi", 4}, {"qian", 1}, {"ling", 2}, {"yi", 4}, {"bai", 3}}},
      {"执行一行", {{"zhi", 2}, {"xing", 2}, {"yi", 4}, {"xing", 2}}},
      {"做个一个", {{"zuo", 4}, {"ge", 4}, {"yi", 2}, {"ge", 4}}},
      {"2一直到10", {{"er", 4}, {"yi", 4}, {"zhi", 2}, {"dao", 4}, {"shi", 2}}},
      {"30一共", {{"san", 1}, {"shi", 2}, {"yi", 2}, {"gong", 4}}},
      {"0比3一路", {{"ling", 2}, {"bi", 3}, {"san", 1}, {"yi", 2}, {"lu", 4}}},
      {"30一下子", {{"san", 1}, {"shi", 2}, {"yi", 2}, {"xia", 4}, {"zi", 5}}},
      {"1一直", {{"yi", 4}, {"yi", 4}, {"zhi", 2}}},
      {"2一般", {{"er", 4}, {"yi", 4}, {"ban", 1}}},
      {"2一3", {{"er", 4}, {"yi", 4}, {"san", 1}}},
      // The sandhi where main kept the digit's first tone beside a numeral, 第 or a digit, or
      // made 一 neutral between equal characters.
      {"1998年", {{"yi", 4}, {"jiu", 2}, {"jiu", 3}, {"ba", 1}, {"nian", 2}}},
      {"2001年", {{"er", 4}, {"ling", 2}, {"ling", 2}, {"yi", 4}, {"nian", 2}}},
      {"十一月", {{"shi", 2}, {"yi", 2}, {"yue", 4}}},
      {"一九一二", {{"yi", 4}, {"jiu", 3}, {"yi", 2}, {"er", 4}}},
      {"十一万", {{"shi", 2}, {"yi", 2}, {"wan", 4}}},
      {"唯一一个", {{"wei", 2}, {"yi", 4}, {"yi", 2}, {"ge", 4}}},
      {"一一", {{"yi", 4}, {"yi", 1}}},
      {"二十一起", {{"er", 4}, {"shi", 2}, {"yi", 4}, {"qi", 3}}},
      {"31起", {{"san", 1}, {"shi", 2}, {"yi", 4}, {"qi", 3}}},
      {"101起", {{"yi", 4}, {"bai", 3}, {"ling", 2}, {"yi", 4}, {"qi", 3}}},
      {"3一级", {{"san", 1}, {"yi", 4}, {"ji", 2}}},
      {"10一共", {{"shi", 2}, {"yi", 2}, {"gong", 4}}},
      {"看一看", {{"kan", 4}, {"yi", 2}, {"kan", 4}}},
      {"想一想", {{"xiang", 3}, {"yi", 4}, {"xiang", 3}}},
      // Main read yī after a number and neutral between two equal nouns here.
      {"12一斤", {{"shi", 2}, {"er", 4}, {"yi", 4}, {"jin", 1}}},
      {"家一家人", {{"jia", 1}, {"yi", 4}, {"jia", 1}, {"ren", 2}}},
  };
  for (const auto& c : cases) {
    std::string expected;
    for (const auto& [base, tone] : c.syllables)
      expected += MandarinBopomofoMap::encode(base, tone, false).value_or("?");
    std::string phonemes = g2p.phonemize(c.text);
    std::erase(phonemes, '/');
    EXPECT_EQ(phonemes, expected) << c.text;
  }
}

// The dictionary of the 得 tests: 得 reads dé first, as in the real data.
MandarinPinyinDict deDict() {
  MandarinPinyinDict::Singles singles = {{U'得', {"dé", "de", "děi"}},
                                         {U'我', {"wǒ"}},
                                         {U'你', {"nǐ"}},
                                         {U'们', {"men"}},
                                         {U'走', {"zǒu"}},
                                         {U'了', {"le"}},
                                         {U'去', {"qù"}},
                                         {U'跑', {"pǎo"}},
                                         {U'快', {"kuài"}},
                                         {U'到', {"dào"}},
                                         {U'记', {"jì"}},
                                         {U'还', {"hái"}},
                                         {U'好', {"hǎo"}},
                                         {U'很', {"hěn"}},
                                         {U'他', {"tā"}},
                                         {U'奖', {"jiǎng"}},
                                         {U'出', {"chū"}},
                                         {U'她', {"tā"}},
                                         {U'第', {"dì"}},
                                         {U'一', {"yī"}},
                                         {U'过', {"guò"}},
                                         {U'冠', {"guàn"}},
                                         {U'军', {"jūn"}},
                                         {U'焉', {"yān"}},
                                         {U'虎', {"hǔ"}},
                                         {U'子', {"zǐ"}},
                                         {U'种', {"zhòng"}},
                                         {U'豆', {"dòu"}},
                                         {U'满', {"mǎn"}},
                                         {U'分', {"fēn"}},
                                         {U'金', {"jīn"}},
                                         {U'牌', {"pái"}},
                                         {U'吃', {"chī"}},
                                         {U'更', {"gèng"}},
                                         {U'谁', {"shéi"}},
                                         {U'似', {"sì"}},
                                         {U'可', {"kě"}},
                                         {U'而', {"ér"}},
                                         {U'闻', {"wén"}},
                                         {U'也', {"yě"}},
                                         {U'不', {"bù"}},
                                         {U'大', {"dà"}},
                                         {U'家', {"jiā"}},
                                         {U'都', {"dōu"}},
                                         {U'参', {"cān"}},
                                         {U'加', {"jiā"}},
                                         {U'愿', {"yuàn"}},
                                         {U'心', {"xīn"}},
                                         {U'人', {"rén"}},
                                         {U'又', {"yòu"}},
                                         {U'浮', {"fú"}},
                                         {U'生', {"shēng"}},
                                         {U'学', {"xué"}},
                                         {U'位', {"wèi"}},
                                         {U'就', {"jiù"}},
                                         {U'十', {"shí"}},
                                         {U'比', {"bǐ"}},
                                         {U'赛', {"sài"}},
                                         {U'特', {"tè"}},
                                         {U'别', {"bié"}},
                                         {U'多', {"duō"}},
                                         {U'工', {"gōng"}},
                                         {U'作', {"zuò"}},
                                         {U'错', {"cuò"}},
                                         {U'小', {"xiǎo"}},
                                         {U'张', {"zhāng"}},
                                         {U'队', {"duì"}},
                                         {U'挺', {"tǐng"}},
                                         {U'王', {"wáng"}},
                                         {U'每', {"měi"}},
                                         {U'场', {"chǎng"}},
                                         {U'左', {"zuǒ"}},
                                         {U'右', {"yòu"}},
                                         {U'老', {"lǎo"}},
                                         {U'师', {"shī"}},
                                         {U'的', {"de"}},
                                         {U'干', {"gàn"}},
                                         {U'变', {"biàn"}},
                                         {U'饱', {"bǎo"}},
                                         {U'慢', {"màn"}},
                                         {U'这', {"zhè"}},
                                         {U'个', {"gè"}},
                                         {U'平', {"píng"}},
                                         {U'均', {"jūn"}},
                                         {U'消', {"xiāo"}},
                                         {U'息', {"xī"}},
                                         {U'传', {"chuán"}},
                                         {U'开', {"kāi"}},
                                         {U'据', {"jù"}},
                                         {U'说', {"shuō"}},
                                         {U'病', {"bìng"}},
                                         {U'三', {"sān"}},
                                         {U'届', {"jiè"}},
                                         {U'年', {"nián"}},
                                         {U'打', {"dǎ"}},
                                         {U'看', {"kàn"}}};
  // Phrases of the real phrase data only, with its readings: words it lacks (比赛, 工作,
  // 得到) are left to the segmenter there, and here each of their characters is a word.
  MandarinPinyinDict::Phrases phrases = {{"记得", {"jì", "de"}},   {"你们", {"nǐ", "men"}},
                                         {"过去", {"guò", "qù"}},  {"大家", {"dà", "jiā"}},
                                         {"参加", {"cān", "jiā"}}, {"十分", {"shí", "fēn"}},
                                         {"特别", {"tè", "bié"}},  {"不错", {"bù", "cuò"}}};
  return MandarinPinyinDict(phrases, singles);
}

// The syllables of a phoneme string, each ending with its tone digit.
Strings syllablesOf(const std::string& phonemes) {
  Strings syllables(1);
  for (char ch : phonemes) {
    if (ch == '/') continue;
    syllables.back() += ch;
    if (ch >= '1' && ch <= '5') syllables.emplace_back();
  }
  syllables.pop_back();
  return syllables;
}

// 得 keeps the dictionary's pick wherever it stands as a word of its own, and a word that holds
// it keeps the word's reading (记得, 得到): without a polyphone model no rule reads it from its
// neighbours, since every such rule misread sentences the dictionary's dé reads right (彼得很好,
// 这场兵变得到了邻国的支持, 李娜得很早, 他也得等额奖金, 谁得马上就要揭晓). The rows are the
// sentences such rules were built on or broken by.
TEST(MandarinG2PTest, DeKeepsTheDictionaryPick) {
  const MandarinG2P g2p(deDict(), std::nullopt, nullptr);
  // The syllable that reads 得 (its index among the syllables), with its base and citation
  // tone; a third tone may have become a second by the sandhi.
  struct Case {
    const char* text;
    std::size_t index;
    const char* base;
    int tone;
  };
  const Case cases[] = {
      {"我得走了", 1, "de", 2},
      {"你得去", 1, "de", 2},
      {"你们还得去", 3, "de", 2},
      {"跑得快", 1, "de", 2},
      {"好得很", 1, "de", 2},
      {"得到", 0, "de", 2},
      {"记得", 1, "de", 5},
      {"我得到了", 1, "de", 2},
      {"他得了奖", 1, "de", 2},
      {"我得", 1, "de", 2},
      {"我得出", 1, "de", 2},
      {"他得第一", 1, "de", 2},
      {"她得过冠军", 1, "de", 2},
      {"你得过去", 1, "de", 2},
      {"焉得虎子", 1, "de", 2},
      {"种豆得豆", 2, "de", 2},
      {"她得满分", 1, "de", 2},
      {"他得金牌", 1, "de", 2},
      {"愿得一心人", 1, "de", 2},
      {"谁得似", 1, "de", 2},
      {"可得而闻", 1, "de", 2},
      {"又得浮生", 1, "de", 2},
      {"我们也得不到", 3, "de", 2},
      {"吃得好", 1, "de", 2},
      {"跑得更快", 1, "de", 2},
      {"大家都得参加", 3, "de", 2},
      {"都得第一", 1, "de", 2},
      {"也得过冠军", 1, "de", 2},
      {"就得一分", 1, "de", 2},
      {"比赛得10分", 2, "de", 2},
      {"她得特别奖", 1, "de", 2},
      {"谁得多", 1, "de", 2},
      {"跑得十分快", 1, "de", 2},
      {"跑得也不错", 1, "de", 2},
      {"小张得比赛冠军", 2, "de", 2},
      {"我们队得更多分", 3, "de", 2},
      {"这个队得挺多金牌", 3, "de", 2},
      {"小王平均每场得十分左右", 6, "de", 2},
      {"张老师得特别奖的消息传开了", 3, "de", 2},
      {"老张得比老王多", 2, "de", 2},
      {"多干的人得多", 4, "de", 2},
      {"快得多", 1, "de", 2},
      {"变得很慢", 1, "de", 2},
      {"吃得饱", 1, "de", 2},
      {"跑得更快了", 1, "de", 2},
      {"跑得很好", 1, "de", 2},
      {"据说得过这种病", 2, "de", 2},
      {"她得过去三届", 1, "de", 2},
      {"也得过去年", 1, "de", 2},
      {"打得过", 1, "de", 2},
  };
  for (const auto& c : cases) {
    const Strings syllables = syllablesOf(g2p.phonemize(c.text));
    ASSERT_GT(syllables.size(), c.index) << c.text;
    const std::string& got = syllables[c.index];
    const bool same = got == MandarinBopomofoMap::encode(c.base, c.tone, false) ||
                      (c.tone == 3 && got == MandarinBopomofoMap::encode(c.base, 2, false));
    EXPECT_TRUE(same) << c.text << ": " << got;
  }
}

// With a polyphone model, 得 is the model's to read: where it keeps the dictionary's dé, or
// chooses another reading, no rule of the neighbours overrides it.
TEST(MandarinG2PTest, PolyphoneModelReadsDe) {
  auto fake = std::make_shared<FakeG2pw>();
  const MandarinG2P g2p(deDict(), std::nullopt, fake);
  const auto dePhonemes = [](const char* pinyin) {
    const auto syllable = MandarinPinyinNormalizer::normalize(pinyin);
    return MandarinBopomofoMap::encode(syllable.base, syllable.tone, false).value_or("?");
  };
  EXPECT_EQ(syllablesOf(g2p.phonemize("跑得更快")).at(1), dePhonemes("dé"));
  EXPECT_EQ(fake->seenTargets, (std::vector<int>{1}));
  EXPECT_EQ(syllablesOf(g2p.phonemize("我们还得去")).at(3), dePhonemes("dé"));
  fake->answer = {{1, "ㄉㄜ˙"}};
  EXPECT_EQ(syllablesOf(g2p.phonemize("她得满分")).at(1), dePhonemes("de"));
  // Without the model the dictionary's pick stands.
  const MandarinG2P plain(deDict(), std::nullopt, nullptr);
  EXPECT_EQ(syllablesOf(plain.phonemize("跑得更快")).at(1), dePhonemes("dé"));
  EXPECT_EQ(syllablesOf(plain.phonemize("她得满分")).at(1), dePhonemes("dé"));
}

// Without a polyphone model each group of syllables is finished as soon as punctuation or
// literal text ends it; with one, the whole text is segmented first. Both give one result.
TEST(MandarinG2PTest, GroupByGroupEqualsTheWholeText) {
  auto silent = std::make_shared<FakeG2pw>();  // answers nothing: every dictionary pick stays
  const MandarinG2P whole(testDict(), std::nullopt, silent);
  const MandarinG2P grouped(testDict(), std::nullopt, nullptr);
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "你好，世界。行业abc三个儿 好不是；一会儿\u00B7走走 「业」 ";
  }
  const auto expected = whole.phonemizeImpl(text);
  ASSERT_FALSE(silent->seenTargets.empty());  // the whole-text road was taken
  const auto got = grouped.phonemizeImpl(text);
  EXPECT_EQ(got.phonemes, expected.phonemes);
  EXPECT_EQ(got.punctuationSources, expected.punctuationSources);
  EXPECT_GE(got.punctuationSources.size(), 200u);
}

TEST(MandarinG2PTest, LooksLikeHanzi) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {{"", false},          {"hello", false},     {"abc中", true},
                        {"\u3007", true},     {"\u3400", true},     {"\uF900", true},
                        {"\U00020000", true}, {"\U00030000", true}, {"\u3001\u3002", false},
                        {"カタカナ", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(MandarinG2P::looksLikeHanzi(c.text), c.expected) << c.text;
    EXPECT_EQ(MandarinG2P::looksLikeHanziImpl(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace drovan
