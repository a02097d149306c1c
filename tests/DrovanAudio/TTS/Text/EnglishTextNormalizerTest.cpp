#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TTS/Text/EnglishTextNormalizer.h"
#include "TTS/Text/NemoTextNormalizer.h"

namespace drovan {
namespace english_text_normalizer_test {
namespace {

using Library = NemoTextNormalizer::Library;

char* copyText(const char* text) { return strdup(text); }
void freeText(char* text) { std::free(text); }
char* refuse(const char*, const char*) { return nullptr; }
char* unchanged(const char* text, const char*) { return copyText(text); }
char* shouted(const char*, const char*) { return copyText("library 42 wins"); }
// Hands back what it was given, in brackets, so a test sees each piece that went over.
char* bracketed(const char* text, const char*) {
  return copyText(("[" + std::string(text) + "]").c_str());
}

const Library refusing{&refuse, &freeText};
const Library echoing{&unchanged, &freeText};

TEST(EnglishTextNormalizerTest, FallbackRulesRunWhenTheLibraryGivesNothingOrNoChange) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"3:30 pm", "three thirty p m"},
      {"10:05 a.m.", "ten oh five a m"},
      {"12:00 PM", "twelve o'clock p m"},
      {"at 9:15am sharp", "at nine fifteen a m sharp"},
      {"10:30", "10:30"},
      {"the 1980s", "the nineteen eighties"},
      {"'90s", "nineties"},
      {"1995s", "1995s"},
      {"2000s", "two thousands"},
      {"3.14", "three point one four"},
      {"1.2.3", "1.2.3"},
      {"21st", "twenty first"},
      {"22th", "22th"},
      {"11th", "eleventh"},
      {"007", "zero zero seven"},
      {"1999", "nineteen ninety nine"},
      {"2100", "two thousand one hundred"},
      {"42", "forty two"},
      {"1,000", "1,000"},
      {"v2", "v2"},
      {"99999999999999999999", "99999999999999999999"},
      {"no numbers here", "no numbers here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeEnglishText(c.input, refusing), c.expected) << c.input;
    EXPECT_EQ(normalizeEnglishText(c.input, echoing), c.expected) << c.input;
  }
}

TEST(EnglishTextNormalizerTest, RomanNumeralMarkers) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"(iv) item", "(four) item"},
      {"(v) item", "(v) item"},
      {"(IV) item", "(IV) item"},
      {"(x) item", "(x) item"},
      {"(i) item", "(one) item"},
      {"(I) first (II) second", "(one) first (two) second"},
      {"(xl) item", "(xl) item"},
      {"ii. second point", "two. second point"},
      {"intro; ii. second", "intro; two. second"},
      {"  iii) indented", "  three) indented"},
      {"line\nii. next\niii. last", "line\ntwo. next\nthree. last"},
      {"a(i)b", "a(i)b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeEnglishText(c.input, echoing), c.expected) << c.input;
  }
}

TEST(EnglishTextNormalizerTest, AChangedLibraryResultIsFinal) {
  EXPECT_EQ(normalizeEnglishText("3:30 pm", Library{&shouted, &freeText}), "library 42 wins");
  // Through the real grammars: a change is taken as it is, no change lets the rules run.
  EXPECT_EQ(normalizeEnglishText("I have 3 apples"), "I have three apples");
  EXPECT_EQ(normalizeEnglishText("the 1980s"), "the nineteen eighties");
}

TEST(EnglishTextNormalizerTest, NulCharactersNeverCutTheText) {
  const std::string text("I have 3\0and 5 apples", 21);
  const std::string expected("I have three\0and five apples", 28);
  EXPECT_EQ(normalizeEnglishText(text), expected);
  EXPECT_EQ(NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::english), expected);
  // Through the fallback rules, when the library changes nothing.
  EXPECT_EQ(normalizeEnglishText(text, echoing), std::string("I have three\0and five apples", 28));

  const std::string pieces("a\0\0b\0", 5);
  EXPECT_EQ(NemoTextNormalizer::libraryNormalize(pieces, NemoTextNormalizer::Language::english,
                                                 Library{&bracketed, &freeText}),
            std::string("[a]\0\0[b]\0", 9));
  EXPECT_EQ(
      NemoTextNormalizer::libraryNormalize(pieces, NemoTextNormalizer::Language::english, refusing),
      std::nullopt);
  EXPECT_EQ(NemoTextNormalizer::libraryNormalize(std::string("\0", 1),
                                                 NemoTextNormalizer::Language::english, echoing),
            std::nullopt);
}

TEST(NemoTextNormalizerTest, LanguagesAndPassThrough) {
  using Language = NemoTextNormalizer::Language;
  const char* codes[] = {"en", "zh", "ja", "fr", "es", "de", "hi"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(NemoTextNormalizer::rawValue(static_cast<Language>(i)), codes[i]);
    EXPECT_EQ(NemoTextNormalizer::fromRawValue(codes[i]), static_cast<Language>(i));
  }
  EXPECT_EQ(NemoTextNormalizer::fromRawValue("EN"), std::nullopt);
  EXPECT_EQ(NemoTextNormalizer::fromRawValue("it"), std::nullopt);
  // Invalid UTF-8 is refused by the library and comes back identical.
  const std::string invalid = "caf\xC3 3";
  EXPECT_EQ(NemoTextNormalizer::normalize(invalid, Language::english), invalid);
  EXPECT_EQ(NemoTextNormalizer::normalize("I have 3", Language::english), "I have three");
  EXPECT_TRUE(NemoTextNormalizer::isAvailable);
}

TEST(EnglishTextNormalizerTest, AcronymsAndLetterNameWords) {
  for (const char* word : {"NASA", "AI", "ABCDE"}) EXPECT_TRUE(isAllCapsAcronym(word)) << word;
  for (const char* word : {"A", "ABCDEF", "NaN", "A1", "\xC3\x89T\xC3\x89", "", "AB "}) {
    EXPECT_FALSE(isAllCapsAcronym(word)) << word;
  }
  EXPECT_EQ(letterNameOverrideWords(), (std::unordered_set<std::string>{"AI", "US"}));
}

}  // namespace
}  // namespace english_text_normalizer_test
}  // namespace drovan
