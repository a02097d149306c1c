// Properties every built grammar must have, whatever its language: the driver's exact token
// serialization verbalizes, text the grammars cannot read passes through, and punctuation
// splits off words.
#include <gtest/gtest.h>

#include "GrammarPipeline.h"

using textproc::testing::applyGrammar;
using textproc::testing::speak;

TEST(GrammarForm, EveryLanguagePassesOrdinaryWordsAndPunctuationThrough) {
  for (const char* lang : {"en", "de", "es", "fr", "hi"}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(speak(lang, "Hello, world."), "Hello, world.");
    EXPECT_EQ(speak(lang, "  don't   stop (now)!"), "don't stop ( now )!");
    EXPECT_EQ(speak(lang, "\"quoted\" text"), "\" quoted \" text");
  }
  for (const char* lang : {"ja", "zh"}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(speak(lang, "Hello world"), "Hello world");
  }
}

TEST(GrammarForm, NamesKeepEveryByteOfTheWord) {
  for (const char* lang : {"en", "de", "es", "fr", "hi", "ja", "zh"}) {
    SCOPED_TRACE(lang);
    const auto tagged = applyGrammar(std::string(lang) + "_classify.fst", "\u00C9t\u00E9");
    ASSERT_TRUE(tagged.has_value());
    EXPECT_NE(tagged->find("name: \"\u00C9t\u00E9\""), std::string::npos) << *tagged;
    // The driver's serialization of a name token, with its doubled spaces.
    EXPECT_EQ(applyGrammar(std::string(lang) + "_verbalize.fst", " tokens { name: \"a\"b\"  } "),
              "a\"b");
  }
}

TEST(GrammarForm, EmptyTextIsNotAccepted) {
  for (const char* lang : {"en", "de", "es", "fr", "hi", "ja", "zh"}) {
    EXPECT_FALSE(applyGrammar(std::string(lang) + "_classify.fst", "").has_value()) << lang;
  }
}
