#include <gtest/gtest.h>

#include "JapaneseTestDictionary.h"
#include "TTS/Japanese/JapaneseTokenizer.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using Word = JapaneseTokenizer::Word;

class JapaneseTokenizerTest : public ::testing::Test {
 protected:
  JapaneseTokenizer load(const japanesetest::Dictionary& source) {
    const auto folder = folder_.path() / std::to_string(++loads_);
    source.write(folder);
    return JapaneseTokenizer(std::make_shared<const JapaneseMecabDictionary>(folder));
  }
  static std::vector<std::string> surfaces(const std::vector<Word>& words) {
    std::vector<std::string> out;
    for (const Word& word : words) out.push_back(word.surface);
    return out;
  }

  foundation::TemporaryDirectory folder_{std::filesystem::temp_directory_path(), "lattice"};
  int loads_ = 0;
};

using Surfaces = std::vector<std::string>;

TEST_F(JapaneseTokenizerTest, DictionaryAndUnknownWords) {
  const JapaneseTokenizer tokenizer = load(japanesetest::Dictionary::standard());
  const auto words = tokenizer.tokenize("東京都に行く");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], (Word{"東京", "トーキョー", "トウキョウ", 2, false}));
  EXPECT_EQ(words[2], (Word{"に", "ニ", "ニ", 6, false}));  // charType of the first code point
  EXPECT_EQ(words[3].surface, "行く");

  struct Case {
    std::string text;
    Surfaces expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\u3000\n", {}},
      {"  私は  ", {"私", "は"}},  // white space is never part of a word
      {"テレビ", {"テレビ"}},      // one unknown katakana group
      {"コーヒーを", {"コーヒー", "を"}},
      {"さくら\u3099", {"さくら", "\u3099"}},  // a combining mark is a code point of its own  //
                                               // the dictionary word beats the group
      {"ABCで", {"ABC", "で"}},
      {std::string(30, 'a'), {std::string(30, 'a')}},  // no cap on a group
  };
  for (const Case& c : cases) {
    EXPECT_EQ(surfaces(tokenizer.tokenize(c.text)), c.expected) << c.text;
  }
  const auto unknown = tokenizer.tokenize("テレビ");
  EXPECT_EQ(unknown[0], (Word{"テレビ", "", "", 7, true}));
  EXPECT_FALSE(tokenizer.tokenize("コーヒーを")[0].isUnknown);
  EXPECT_EQ(tokenizer.tokenize("記号")[0].pron, "");  // "*" columns read as empty
}

// Unknown kanji get candidates of one and two characters (no group). 漢字|語 and 漢|字語 cost the
// same; the node of 字語 was added first (it starts earlier), so it holds the end.
TEST_F(JapaneseTokenizerTest, TiesGoToTheNodeFoundFirst) {
  const JapaneseTokenizer tokenizer = load(japanesetest::Dictionary::standard());
  EXPECT_EQ(surfaces(tokenizer.tokenize("漢字語")), (Surfaces{"漢", "字語"}));

  auto source = japanesetest::Dictionary::standard();
  source.system = {
      {"あい", 1, 1, 100, "x,AI,"}, {"あ", 1, 1, 50, "x,A,"}, {"い", 1, 1, 50, "x,I,"}};
  EXPECT_EQ(surfaces(load(source).tokenize("あい")), (Surfaces{"あい"}));  // tie: あい is first
  source.connections = {{1, 1, -1}};
  EXPECT_EQ(surfaces(load(source).tokenize("あい")), (Surfaces{"あ", "い"}));
}

// The nodes before white space are carried over it: the connection after あ decides which い
// follows, with or without the space between them.
TEST_F(JapaneseTokenizerTest, ConnectionCostsApplyAcrossWhiteSpace) {
  auto source = japanesetest::Dictionary::standard();
  source.system = {{"あ", 1, 1, 0, "x,A,"}, {"い", 1, 1, 0, "x,I1,"}, {"い", 2, 2, 10, "x,I2,"}};
  source.connections = {{1, 1, 100}};
  const JapaneseTokenizer tokenizer = load(source);
  for (const char* text : {"あい", "あ い", "あ\u3000 い"}) {
    const auto words = tokenizer.tokenize(text);
    ASSERT_EQ(words.size(), 2u) << text;
    EXPECT_EQ(words[1].pron, "I2") << text;
  }
  EXPECT_EQ(tokenizer.tokenize(" い")[0].pron, "I1");  // from the text start: context 0
}

TEST_F(JapaneseTokenizerTest, CategoriesWithoutUnknownEntries) {
  auto source = japanesetest::Dictionary::standard();
  source.unknown.erase(source.unknown.begin() + 6);                        // no HIRAGANA entry
  source.classes.push_back({0x00E9, 0x00E9, 9, 1u << 9, 0, true, false});  // index past the names
  source.classes.push_back({0x0000, 0x0000, 3, 1u << 3, 0, true, false});
  const JapaneseTokenizer tokenizer = load(source);
  // さくら is found, but no word starts at ぬ: no path reaches the end.
  EXPECT_TRUE(tokenizer.tokenize("さくらぬ").empty());
  EXPECT_EQ(surfaces(tokenizer.tokenize("さくら")), (Surfaces{"さくら"}));
  // Category 9 has no name: DEFAULT's entries are used.
  const auto words = tokenizer.tokenize("éé");
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0], (Word{"éé", "", "", 9, true}));
  // An emoji is classified as U+0000.
  EXPECT_EQ(tokenizer.tokenize("😀")[0].charType, 3);
}

TEST_F(JapaneseTokenizerTest, InvalidUtf8IsReadWithReplacementCharacters) {
  const JapaneseTokenizer tokenizer = load(japanesetest::Dictionary::standard());
  const auto words = tokenizer.tokenize("私\xff");
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].surface, "\uFFFD");
}

// A workspace carries memory, never words, from one call to the next.
TEST_F(JapaneseTokenizerTest, WorkspaceReuseGivesTheSameWords) {
  const JapaneseTokenizer tokenizer = load(japanesetest::Dictionary::standard());
  JapaneseTokenizer::Workspace workspace;
  for (const char* text : {"東京都に行く。コーヒーを", "私", "", "漢字語 テレビ", "私は  "}) {
    EXPECT_EQ(tokenizer.tokenize(text, workspace), tokenizer.tokenize(text)) << text;
  }
  JapaneseTokenizer::Workspace moved = std::move(workspace);
  EXPECT_EQ(surfaces(tokenizer.tokenize("さくら", moved)), (Surfaces{"さくら"}));
  EXPECT_EQ(surfaces(tokenizer.tokenize("さくら", workspace)), (Surfaces{"さくら"}));  // moved-from
}

// A long katakana run is one unknown-word group: finding where it ends is done once for the
// run, not again from every position inside it, so the steps grow with the run's length.
TEST_F(JapaneseTokenizerTest, LongRunsAreScannedOnce) {
  const JapaneseTokenizer tokenizer = load(japanesetest::Dictionary::standard());
  std::uint64_t steps[2] = {0, 0};
  const std::size_t lengths[2] = {2000, 8000};
  for (int i = 0; i < 2; ++i) {
    std::string run;
    for (std::size_t k = 0; k < lengths[i]; ++k) run += k % 2 == 0 ? "\u30C6" : "\u30EC";
    const std::uint64_t before = JapaneseTokenizer::scanStepsForTesting();
    const auto words = tokenizer.tokenize(run);
    steps[i] = JapaneseTokenizer::scanStepsForTesting() - before;
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front().surface.size(), run.size());  // one group
  }
  EXPECT_LE(steps[1], 4 * lengths[1]);
  EXPECT_LE(static_cast<double>(steps[1]), 4.5 * static_cast<double>(steps[0]));
}

}  // namespace
}  // namespace drovan
