/*
 * Runs the erhua and tone sandhi passes on short hand-built syllable lists and compares the
 * results in full. The passes edit their list in place, so table-driven tests work on a copy of
 * each row. Erhua checks cover first the decision whether 儿 is a suffix, then the folding of a
 * marked er into the syllable before it. Sandhi checks go from syllables alone, to syllables with
 * their characters, to syllables with word ranges and part-of-speech tags, each form narrowing
 * which 不 and 一 may change.
 */
#include <gtest/gtest.h>

#include "TTS/Mandarin/MandarinToneSandhi.h"
#include "TTS/Shared/KokoroAneError.h"

namespace drovan {
namespace {

using MandarinPinyinNormalizer::Syllable;
using Chars = std::vector<std::string>;

// Builds plain syllables from base and tone; the erhua flags keep their defaults, so rows that
// need them construct Syllable directly.
std::vector<Syllable> syllables(std::initializer_list<std::pair<const char*, int>> items) {
  std::vector<Syllable> out;
  for (const auto& [base, tone] : items) out.push_back(Syllable{base, tone});
  return out;
}

// Reduces a list to its tones, since sandhi rows state only the tones they expect.
std::vector<int> tones(const std::vector<Syllable>& list) {
  std::vector<int> out;
  for (const auto& s : list) out.push_back(s.tone);
  return out;
}

TEST(MandarinErhuaTest, IsSuffixJudgesTheWordAndItsContext) {
  struct Case {
    Chars word;
    // Characters before the word, in text order. They matter when 儿 was split off as a word of its
    // own: after 一会 it is a suffix, after 花 alone or 红孩 it is not.
    Chars preceding;
    bool expected;
  };
  // A longer word does not settle it by length: 胡同儿 and 小孩儿 carry the suffix, while in 女儿 and 婴幼儿
  // the character is a full syllable. The traditional 兒 must give the same answers, and a word
  // that is empty or ends in another character is never a suffix.
  const Case cases[] = {
      {{"儿"}, {}, false},
      {{"儿"}, {"花"}, false},
      {{"儿"}, {"一", "会"}, true},
      {{"儿"}, {"大", "老", "汉"}, true},
      {{"女", "儿"}, {}, false},
      {{"胡", "同", "儿"}, {}, true},
      {{"小", "孩", "儿"}, {}, true},
      {{"婴", "幼", "儿"}, {}, false},
      {{"儿"}, {"红", "孩"}, false},
      {{"女", "兒"}, {}, false},
      {{"胡", "同", "兒"}, {}, true},
      {{"兒"}, {"花"}, false},
      {{"兒"}, {"一", "会"}, true},
      {{"好"}, {"花"}, false},
      {{}, {"花"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MandarinErhua::isSuffix(c.word, c.preceding), c.expected)
        << c.word.back() << " after " << c.preceding.size();
  }
}

TEST(MandarinErhuaTest, MergeFoldsMarkedErIntoThePreviousSyllable) {
  // The last field marks this er as a suffix to be folded; the third is the erhua flag that the
  // syllable before it receives.
  Syllable er{"er", 5, false, true};
  std::vector<Syllable> list = {Syllable{"hua", 1}, er};
  MandarinErhua::merge(list);
  EXPECT_EQ(list, (std::vector<Syllable>{Syllable{"hua", 1, true, false}}));

  // Nothing folds without an ordinary syllable in front: a leading er has no host, a marked er
  // cannot host another, and an er without the mark is a syllable in its own right.
  for (auto unchanged : {std::vector<Syllable>{er, er}, std::vector<Syllable>{er},
                         std::vector<Syllable>{Syllable{"hua", 1}, Syllable{"er", 5}}}) {
    auto copy = unchanged;
    MandarinErhua::merge(copy);
    EXPECT_EQ(copy, unchanged);
  }

  // A syllable takes one er only. The first folds into xiao, and the second stays in the list with
  // its mark still set.
  std::vector<Syllable> triple = {Syllable{"xiao", 3}, er, er};
  MandarinErhua::merge(triple);
  EXPECT_EQ(triple, (std::vector<Syllable>{Syllable{"xiao", 3, true, false}, er}));

  std::vector<Syllable> withFlags = {Syllable{"hua", 1}, er, Syllable{"kai", 1}};
  // Word-start flags run parallel to the syllables. The folded er began a word, so its start
  // passes to kai: {true, true, false} becomes {true, true}, not {true, false}.
  std::vector<bool> starts = {true, true, false};
  MandarinErhua::merge(withFlags, starts);
  EXPECT_EQ(withFlags.size(), 2u);
  EXPECT_TRUE(withFlags[0].erhua);
  EXPECT_EQ(starts, (std::vector<bool>{true, true}));

  // Flags of another count than the syllables: the syllables still fold, each flag stays with
  // the syllable it names, and nothing throws.
  struct Mismatch {
    std::vector<bool> starts, expected;
  };
  // For hua, er, kai, hai: with two flags the er's own is the last and simply goes, as no later
  // flag can take it over. With five, the er's true moves to kai and the surplus fifth flag is
  // kept, giving {false, true, false, true}.
  const Mismatch mismatches[] = {
      {{}, {}},
      {{true}, {true}},
      {{true, true}, {true}},
      {{false, true, false, false, true}, {false, true, false, true}},
  };
  for (const auto& m : mismatches) {
    std::vector<Syllable> folded = {Syllable{"hua", 1}, er, Syllable{"kai", 1}, Syllable{"hai", 2}};
    auto flags = m.starts;
    EXPECT_NO_THROW(MandarinErhua::merge(folded, flags));
    EXPECT_EQ(folded.size(), 3u);
    EXPECT_TRUE(folded[0].erhua);
    EXPECT_EQ(flags, m.expected) << m.starts.size() << " flags";
  }
}

TEST(MandarinToneSandhiTest, BuYiAndThirdToneRuns) {
  struct Case {
    std::vector<Syllable> input;
    std::vector<int> expected;
  };
  // 不 rises to tone 2 only before a fourth tone. 一 becomes 2 before a fourth tone and 4 before a
  // first, but keeps 1 before the neutral tone. In a run of third tones all but the last become 2,
  // and another tone ends the run, so ni hao shi wo gives 2, 3, 4, 3.
  const Case cases[] = {
      {syllables({{"bu", 4}, {"shi", 4}}), {2, 4}},
      {syllables({{"bu", 4}, {"hao", 3}}), {4, 3}},
      {syllables({{"yi", 1}, {"ding", 4}}), {2, 4}},
      {syllables({{"yi", 1}, {"tian", 1}}), {4, 1}},
      {syllables({{"yi", 1}, {"ge", 5}}), {1, 5}},
      {syllables({{"ni", 3}, {"hen", 3}, {"hao", 3}}), {2, 2, 3}},
      {syllables({{"ni", 3}, {"hao", 3}, {"shi", 4}, {"wo", 3}}), {2, 3, 4, 3}},
      {syllables({{"hao", 3}}), {3}},
  };
  for (auto c : cases) {
    MandarinToneSandhi::apply(c.input);
    EXPECT_EQ(tones(c.input), c.expected);
  }
}

// Knowing the characters, the tone changes of 不 and 一 reach only syllables written so (壹 and
// 壱, the 一 of amounts, and 弌, its old form, too), whatever joiner, selector or mark follows
// the character in its cluster and in any canonically equal spelling (U+F967 is 不): 部, 步, 依,
// 医, 衣 keep their tones, also so followed or so spelled; a string of two characters is
// neither; an unknown character ("") changes as without the characters.
// Like the form without characters it never fails: a syllable past the end of a shorter list
// counts as unknown, and characters past the last syllable are not read.
TEST(MandarinToneSandhiTest, PairsChangeOnlySyllablesWrittenBuOrYi) {
  struct Case {
    std::vector<Syllable> input;
    // Entry i is the written form of syllable i, one grapheme cluster including any marks that
    // follow the character.
    Chars characters;
    std::vector<int> expected;
  };
  // In the mixed-length row 依 holds the first yi at 1, while the bu at index 2 has no character
  // and so changes by its sound: 1, 4, 2, 4.
  const Case cases[] = {
      {syllables({{"bu", 4}, {"dui", 4}}), {"部", "队"}, {4, 4}},
      {syllables({{"bu", 4}, {"zhou", 4}}), {"步", "骤"}, {4, 4}},
      {syllables({{"yi", 1}, {"lai", 4}}), {"依", "赖"}, {1, 4}},
      {syllables({{"yi", 1}, {"sheng", 1}}), {"医", "生"}, {1, 1}},
      {syllables({{"bu", 4}, {"shi", 4}}), {"不", "是"}, {2, 4}},
      {syllables({{"yi", 1}, {"ding", 4}}), {"一", "定"}, {2, 4}},
      {syllables({{"yi", 1}, {"tian", 1}}), {"一", "天"}, {4, 1}},
      {syllables({{"yi", 1}, {"wan", 4}}), {"壹", "万"}, {2, 4}},
      {syllables({{"yi", 1}, {"qian", 1}}), {"壹", "仟"}, {4, 1}},
      {syllables({{"yi", 1}, {"wan", 4}}), {"壱", "万"}, {2, 4}},
      {syllables({{"yi", 1}, {"ri", 4}}), {"弌", "日"}, {2, 4}},
      {syllables({{"yi", 1}, {"xin", 1}}), {"弌", "心"}, {4, 1}},
      {syllables({{"yi", 1}, {"ri", 4}}), {"弌\u200D", "日"}, {2, 4}},
      {syllables({{"yi", 1}, {"xin", 1}}), {"弌\uFE00", "心"}, {4, 1}},
      {syllables({{"yi", 1}, {"ri", 4}}), {"弌\u0332", "日"}, {2, 4}},
      {syllables({{"bu", 4}, {"qu", 4}}), {"不\uFE00", "去"}, {2, 4}},
      {syllables({{"yi", 1}, {"ding", 4}}), {"一\uFE0F", "定"}, {2, 4}},
      {syllables({{"bu", 4}, {"yao", 4}}), {"不\u200D", "要"}, {2, 4}},
      {syllables({{"yi", 1}, {"ding", 4}}), {"一\u200C", "定"}, {2, 4}},
      {syllables({{"yi", 1}, {"wan", 4}}), {"壹\u200D", "万"}, {2, 4}},
      {syllables({{"bu", 4}, {"hui", 4}}), {"不\U000E0100", "会"}, {2, 4}},
      {syllables({{"yi", 1}, {"yang", 4}}), {"一\U000E0101", "样"}, {2, 4}},
      {syllables({{"bu", 4}, {"yao", 4}}), {"不\u0332", "要\u0332"}, {2, 4}},
      {syllables({{"bu", 4}, {"yao", 4}}), {"不\u0323\u200D", "要"}, {2, 4}},
      {syllables({{"yi", 1}, {"ge", 4}}), {"一\uFE0F\u20E3", "个"}, {2, 4}},
      {syllables({{"yi", 1}, {"tian", 1}}), {"一\uFE0F\u20E3", "天"}, {4, 1}},
      {syllables({{"bu", 4}, {"duan", 4}}), {"\uF967", "断"}, {2, 4}},
      {syllables({{"bu", 4}, {"guo", 4}}), {"\uF967\u0332", "过"}, {2, 4}},
      {syllables({{"bu", 4}, {"dui", 4}}), {"部\uFE00", "队"}, {4, 4}},
      {syllables({{"yi", 1}, {"sheng", 1}}), {"医\uFE00", "生"}, {1, 1}},
      {syllables({{"bu", 4}, {"fen", 4}}), {"部\u200D", "分"}, {4, 4}},
      {syllables({{"bu", 4}, {"zhou", 4}}), {"步\u0332", "骤"}, {4, 4}},
      {syllables({{"yi", 1}, {"yuan", 4}}), {"医\U000E0100", "院"}, {1, 4}},
      {syllables({{"yi", 1}, {"fu", 2}}), {"\U0002F9C4", "服"}, {1, 2}},  // canonically 衣
      {syllables({{"yi", 1}, {"ge", 4}}), {"依\uFE0F\u20E3", "个"}, {1, 4}},
      {syllables({{"bu", 4}, {"shi", 4}}), {"不是", "是"}, {4, 4}},
      {syllables({{"bu", 4}, {"shi", 4}}), {"\u0600不", "是"}, {4, 4}},  // U+0600 before it
      {syllables({{"bu", 4}, {"shi", 4}}), {"", ""}, {2, 4}},
      {syllables({{"yi", 1}, {"tian", 1}}), {"", "天"}, {4, 1}},
      // The third-tone pass is the same.
      {syllables({{"bu", 4}, {"ni", 3}, {"hao", 3}}), {"部", "你", "好"}, {4, 2, 3}},
      // Lists of other lengths.
      {syllables({{"bu", 4}, {"shi", 4}}), {"不"}, {2, 4}},
      {syllables({{"yi", 1}, {"ding", 4}}), {}, {2, 4}},
      {syllables({{"yi", 1}, {"lai", 4}, {"bu", 4}, {"shi", 4}}), {"依"}, {1, 4, 2, 4}},
      {syllables({{"bu", 4}, {"dui", 4}}), {"部", "队", "不", "是"}, {4, 4}},
      {syllables({{"yi", 1}, {"tian", 1}}), {"一", "天", "依"}, {4, 1}},
  };
  // The row number goes into the message because many rows differ only in invisible characters and
  // would look alike when printed.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto c = cases[i];
    EXPECT_NO_THROW(MandarinToneSandhi::apply(c.input, c.characters)) << "row " << i;
    EXPECT_EQ(tones(c.input), c.expected) << "row " << i;
  }
}

TEST(MandarinToneSandhiPOSTest, UsesWordsAndTags) {
  using R = MandarinToneSandhiPOS::WordRange;
  // A range is half-open, so R{0, 1} is the first syllable alone. Between two equal verbs 不 keeps
  // tone 4, although the untagged form would turn bu before shi into 2.
  auto aNotA = syllables({{"shi", 4}, {"bu", 4}, {"shi", 4}});
  MandarinToneSandhiPOS::apply(aNotA, {R{0, 1}, R{1, 2}, R{2, 3}}, {"v", "d", "v"});
  EXPECT_EQ(tones(aNotA), (std::vector<int>{4, 4, 4}));

  // The same syllables give different tones by tag: a numeral (m) keeps 一 at 1, while an adverb
  // (d) takes the usual change to 2 before a fourth tone.
  auto numeral = syllables({{"yi", 1}, {"ding", 4}});
  MandarinToneSandhiPOS::apply(numeral, {R{0, 1}, R{1, 2}}, {"m", "n"});
  EXPECT_EQ(tones(numeral), (std::vector<int>{1, 4}));
  numeral = syllables({{"yi", 1}, {"ding", 4}});
  MandarinToneSandhiPOS::apply(numeral, {R{0, 1}, R{1, 2}}, {"d", "n"});
  EXPECT_EQ(tones(numeral), (std::vector<int>{2, 4}));

  // Third tones: runs inside each word, then one junction change between words.
  auto thirds = syllables({{"ni", 3}, {"hao", 3}, {"xiao", 3}, {"gou", 3}});
  // Inside the words the tones become 2, 3 and 2, 3. At the junction hao now stands before a
  // second tone, so it keeps 3; a single run over all four syllables would have changed it too.
  MandarinToneSandhiPOS::apply(thirds, {R{0, 2}, R{2, 4}}, {"l", "n"});
  EXPECT_EQ(tones(thirds), (std::vector<int>{2, 3, 2, 3}));
}

TEST(MandarinToneSandhiPOSTest, RefusesMismatchedOrOutOfRangeWords) {
  using R = MandarinToneSandhiPOS::WordRange;
  const auto original = syllables({{"ni", 3}, {"hao", 3}});
  struct Case {
    std::vector<R> words;
    std::vector<std::string> tags;
  };
  // The rows are, in order: more tags than words, no words at all for two syllables, an end past
  // the list, a negative start, and a start after its end.
  const Case cases[] = {
      {{R{0, 2}}, {"l", "n"}}, {{}, {}},           {{R{0, 3}}, {"l"}},
      {{R{-1, 1}}, {"l"}},     {{R{2, 1}}, {"l"}},
  };
  for (const auto& c : cases) {
    auto list = original;
    try {
      MandarinToneSandhiPOS::apply(list, c.words, c.tags);
      ADD_FAILURE() << "accepted " << c.words.size() << " words";
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::inputProcessingFailed);
    }
    // A refused call must leave the list untouched, so the ranges have to be checked before the
    // first tone is changed.
    EXPECT_EQ(list, original);
  }
  auto single = syllables({{"hao", 3}});
  // Zero words against one tag would be refused for a longer list; a single syllable has no
  // neighbour to react to and returns before that check.
  MandarinToneSandhiPOS::apply(single, {}, {"x"});  // nothing to change, nothing checked
  EXPECT_EQ(tones(single), (std::vector<int>{3}));
}

}  // namespace
}  // namespace drovan
