/*
 * Checks the part of speech given to English words, first by the WordNet lexicon alone and then by
 * the tagger, which also weighs the surrounding words. The main concern is words such as dot, dash
 * and period, which can name a symbol or be ordinary nouns and verbs. Each row passes through
 * classOf, which turns a word into the offset the tagger expects.
 */
#include <gtest/gtest.h>

#include <string>

#include "naturallanguage/EnglishLexicalTagger.h"
#include "naturallanguage/WordNetLexicon.h"

using nl::LexicalClass;

namespace {

// The class of the first occurrence of `word` in `text`.
std::optional<LexicalClass> classOf(const std::string& text, const std::string& word) {
  nl::EnglishLexicalTagger tagger;
  // This is a plain substring search: in "john dot smith at example dot com" it stops at offset 5,
  // the first dot, and it can also land inside a longer word.
  size_t at = text.find(word);
  // No row expects an empty result, so a word mistyped in a table fails its row instead of passing
  // unnoticed.
  if (at == std::string::npos) return std::nullopt;
  return tagger.lexicalClass(text, at);
}

}  // namespace

TEST(EnglishLexicalTaggerTest, LexiconCoversEnglishOpenClasses) {
  EXPECT_GT(nl::WordNetLexicon::size(), 80000u);
  EXPECT_EQ(nl::WordNetLexicon::entry("house").front(), LexicalClass::noun);
  EXPECT_EQ(nl::WordNetLexicon::entry("quickly").front(), LexicalClass::adverb);
  EXPECT_EQ(nl::WordNetLexicon::entry("happy").front(), LexicalClass::adjective);
  // An inflected form: classes must trace jumped back to a verb.
  EXPECT_EQ(nl::WordNetLexicon::classes("jumped").front(), LexicalClass::verb);
  EXPECT_TRUE(nl::WordNetLexicon::classes("zzqx").empty());
}

TEST(EnglishLexicalTaggerTest, SymbolNamesUsedAsOrdinaryWords) {
  struct Row {
    const char* text;
    const char* word;
    LexicalClass expected;
  };
  for (const Row& r : std::vector<Row>{
           {"the class period ended early", "period", LexicalClass::noun},
           {"a period of calm", "period", LexicalClass::noun},
           {"add a dash of salt", "dash", LexicalClass::noun},
           {"I will dash home now", "dash", LexicalClass::verb},
           {"we need to dot the letters", "dot", LexicalClass::verb},
           {"the plus side is clear", "plus", LexicalClass::noun},
           {"a green dot appeared", "dot", LexicalClass::noun},
           {"fix the pipe today", "pipe", LexicalClass::noun},
       })
    EXPECT_EQ(classOf(r.text, r.word), r.expected) << r.text;
}

TEST(EnglishLexicalTaggerTest, SymbolNamesUsedAsSymbols) {
  struct Row {
    const char* text;
    const char* word;
  };
  // Here the words stand for the symbol itself, between numbers, in spoken addresses or closing a
  // sentence, and otherWord keeps them apart from the nouns and verbs above.
  for (const Row& r : std::vector<Row>{{"five plus three", "plus"},
                                       {"twenty percent", "percent"},
                                       {"ten slash twenty", "slash"},
                                       {"john dot smith at example dot com", "dot"},
                                       {"see you soon period", "period"},
                                       {"http colon slash slash", "colon"},
                                       {"dot com", "dot"}})
    EXPECT_EQ(classOf(r.text, r.word), LexicalClass::otherWord) << r.text;
}

TEST(EnglishLexicalTaggerTest, OtherWordsAndOffsets) {
  EXPECT_EQ(classOf("the house", "the"), LexicalClass::determiner);
  EXPECT_EQ(classOf("she ran quickly", "quickly"), LexicalClass::adverb);
  EXPECT_EQ(classOf("she ran quickly", "she"), LexicalClass::pronoun);
  EXPECT_EQ(classOf("twenty five", "five"), LexicalClass::number);
  EXPECT_EQ(classOf("a dotted line", "dot"), LexicalClass::adjective);  // inside "dotted"
  nl::EnglishLexicalTagger tagger;
  EXPECT_EQ(tagger.lexicalClass("a b", 1), std::nullopt);  // on a space
  EXPECT_EQ(tagger.lexicalClass("", 0), std::nullopt);
  // An offset past the four letters gives no class, just as a space or an empty text does.
  EXPECT_EQ(tagger.lexicalClass("word", 99), std::nullopt);
}
