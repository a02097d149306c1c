/*
 * Runs marked-up text through the SSML processor and checks the two things it returns: the text
 * with recognised elements replaced, and the phonetic overrides collected from phoneme elements.
 * An override refers to its word by an index into the returned text, so replacements made earlier
 * in the string shift it. Markup that is not recognised has to come back unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TTS/Text/SSMLProcessor.h"

namespace drovan {
namespace s_s_m_l_processor_test {
namespace {

using Strings = std::vector<std::string>;

// An element is replaced only if its required attribute is there, even when empty: alias=""
// removes the content, while a sub with no alias stays verbatim. Names match in either case and
// values may use either quote. An unknown say-as class still loses its tags and keeps its content.
// Entities such as "&amp;" are not decoded.
TEST(SSMLProcessorTest, ElementsResolveAndOtherMarkupStays) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"no markup & > here", "no markup & > here"},
      {"say <sub alias=\"World Wide Web\">WWW</sub> now", "say World Wide Web now"},
      {"<SUB ALIAS='x'>y</Sub>", "x"},
      {"a <sub alias=\"\">gone</sub>b", "a b"},
      {"<say-as interpret-as=\"cardinal\">42</say-as> apples", "forty-two apples"},
      {"on <say-as interpret-as='date' format='dmy'>25/12/2024</say-as>",
       "on twenty-fifth December twenty twenty-four"},
      {"<say-as interpret-as=\"unknown-class\">1 2</say-as>", "1 2"},
      {"<phoneme alphabet=\"ipa\" ph=\"təˈmeɪtoʊ\">tomato</phoneme>", "tomato"},
      // ignored elements stay verbatim
      {"<phoneme alphabet=\"ipa\">word</phoneme>", "<phoneme alphabet=\"ipa\">word</phoneme>"},
      {"<phoneme>word</phoneme>", "<phoneme>word</phoneme>"},
      {"<sub>x</sub>", "<sub>x</sub>"},
      {"<speak>hi <break time=\"1s\"/> <prosody rate=\"slow\">there</prosody></speak>",
       "<speak>hi <break time=\"1s\"/> <prosody rate=\"slow\">there</prosody></speak>"},
      {"<sub alias=\"x\">a</phoneme>", "<sub alias=\"x\">a</phoneme>"},
      // no nesting: only the inner element is recognised
      {"<sub alias=\"outer\">a <sub alias=\"inner\">b</sub></sub>",
       "<sub alias=\"outer\">a inner</sub>"},
      {"&amp; <sub alias=\"and\">&</sub>", "&amp; and"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SSMLProcessor::process(c.input).text, c.expected) << c.input;
  }
}

TEST(SSMLProcessorTest, OverridesCarryTokensAndWordIndexOfTheReturnedText) {
  auto result =
      SSMLProcessor::process("<phoneme ph=\"a b\">one</phoneme> <phoneme ph=\"c\">two</phoneme>");
  EXPECT_EQ(result.text, "one two");
  // A fatal check, because the lines below index into the list.
  ASSERT_EQ(result.phoneticOverrides.size(), 2u);
  EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 0);
  EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 1);
  EXPECT_EQ(result.phoneticOverrides[1].word, "two");

  // The index counts the words before the element in the replaced text. "21" becomes "twenty-one",
  // which counts as two words, so the next word has index 2; "don't" counts as one. A word glued
  // to the preceding text shares its index, hence 0 for "hello" directly followed by the element.
  const struct {
    std::string input;
    long long wordIndex;
  } indexes[] = {
      {"hello <phoneme ph=\"x\">world</phoneme>", 1},
      {"hello<phoneme ph=\"x\">world</phoneme>", 0},
      {"<sub alias=\"two words\">x</sub> <phoneme ph=\"p\">w</phoneme>", 2},
      {"<say-as interpret-as=\"cardinal\">21</say-as> <phoneme ph=\"p\">w</phoneme>", 2},
      {"don't stop <phoneme ph=\"p\">w</phoneme>", 2},
      {"\xF0\x9F\x98\x80 # <phoneme ph=\"p\">w</phoneme>", 2},
      {"a, b; <phoneme ph=\"p\">w</phoneme>", 2},
  };
  for (const auto& c : indexes) {
    auto processed = SSMLProcessor::process(c.input);
    ASSERT_EQ(processed.phoneticOverrides.size(), 1u) << c.input;
    EXPECT_EQ(processed.phoneticOverrides[0].wordIndex, c.wordIndex) << c.input;
  }

  auto spaced = SSMLProcessor::process("<phoneme ph=\" a  b\t\">  word\t</phoneme>");
  ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
  const auto& o = spaced.phoneticOverrides[0];
  // Tokens are split at blanks with empty pieces dropped, while the scalar tokens keep each code
  // point, blanks included: " a  b\t" gives two of the former and six of the latter. The word is
  // trimmed, but the returned text keeps its blanks.
  EXPECT_EQ(o.tokens, (Strings{"a", "b"}));
  EXPECT_EQ(o.scalarTokens, (Strings{" ", "a", " ", " ", "b", "\t"}));
  EXPECT_EQ(o.raw, " a  b\t");
  EXPECT_EQ(o.word, "word");
  EXPECT_EQ(spaced.text, "  word\t");

  auto empty = SSMLProcessor::process("<phoneme ph=\"\">w</phoneme>");
  ASSERT_EQ(empty.phoneticOverrides.size(), 1u);
  // An empty ph still yields an override, with one empty token but no scalar tokens.
  EXPECT_EQ(empty.phoneticOverrides[0].tokens, (Strings{""}));
  EXPECT_TRUE(empty.phoneticOverrides[0].scalarTokens.empty());

  auto ipa = SSMLProcessor::process("<phoneme ph=\"ˈhɛ\">he</phoneme>");
  EXPECT_EQ(ipa.phoneticOverrides[0].scalarTokens, (Strings{"ˈ", "h", "ɛ"}));
}

TEST(SSMLProcessorTest, ElementsEndingInsideACharacterAreDropped) {
  // A combining accent after the closing ">" makes it one character with the ">".
  const std::string text = "<sub alias=\"x\">y</sub>\xCC\x81 z";
  // Replacing the element would split that character, so the text must come back as it was, tags
  // included.
  EXPECT_EQ(SSMLProcessor::process(text).text, text);
}

}  // namespace
}  // namespace s_s_m_l_processor_test
}  // namespace drovan
