/*
 * Runs segmented words, given as characters with one tone number per character, through startFlags
 * and compares the returned flags with a table. A flag of true marks a word that opens a new
 * group, and there is one flag per word.
 */
#include <gtest/gtest.h>

#include "TTS/Mandarin/MandarinWordBoundaries.h"

namespace drovan {
namespace {

using MandarinWordBoundaries::Word;

TEST(MandarinWordBoundariesTest, StartFlagsFollowTheSixRules) {
  struct Case {
    const char* name;
    std::vector<Word> words;
    std::vector<bool> expected;
  };
  // The first word of a row is never flagged, even when it is 不 or 儿. Single third-tone words
  // group by run length: three stay together, but four split two and two, so 找 is flagged only in
  // the row where 我 follows it.
  const Case cases[] = {
      {"no words", {}, {}},
      {"one word", {{{"好"}, {3}}}, {false}},
      {"bu shi", {{{"不"}, {4}}, {{"是"}, {4}}}, {false, false}},
      {"bu bu hao", {{{"不"}, {4}}, {{"不"}, {4}}, {{"好"}, {3}}}, {false, true, false}},
      {"trailing bu", {{{"好"}, {3}}, {{"不"}, {4}}}, {false, true}},
      {"kan yi kan", {{{"看"}, {4}}, {{"一"}, {1}}, {{"看"}, {4}}}, {false, false, false}},
      {"yi ge ren", {{{"一"}, {1}}, {{"个"}, {4}}, {{"人"}, {2}}}, {false, false, true}},
      {"xie xie", {{{"谢"}, {4}}, {{"谢"}, {4}}}, {false, false}},
      {"xie xie xie", {{{"谢"}, {4}}, {{"谢"}, {4}}, {{"谢"}, {4}}}, {false, false, true}},
      {"ni hao", {{{"你"}, {3}}, {{"好"}, {3}}}, {false, false}},
      {"women henhao", {{{"我", "们"}, {3, 5}}, {{"很", "好"}, {3, 3}}}, {false, true}},
      {"hen hao zhao wo",
       {{{"很"}, {3}}, {{"好"}, {3}}, {{"找"}, {3}}, {{"我"}, {3}}},
       {false, false, true, false}},
      {"hen hao zhao", {{{"很"}, {3}}, {{"好"}, {3}}, {{"找"}, {3}}}, {false, false, false}},
      {"haohao zou", {{{"好", "好"}, {3, 3}}, {{"走"}, {3}}}, {false, true}},
      {"xiaohai er", {{{"小", "孩"}, {3, 2}}, {{"儿"}, {5}}}, {false, false}},
      {"leading er", {{{"儿"}, {2}}, {{"子"}, {3}}}, {false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MandarinWordBoundaries::startFlags(c.words), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace drovan
