/*
 * Checks that language codes and enum values map to each other both ways, and that each language
 * tested has the right script.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Shared/ASR/Language.h"

namespace drovan {
namespace {

TEST(LanguageTest, CodesRoundTripAndScriptsFollowTheAlphabet) {
  std::set<std::string_view> codes;
  int cyrillic = 0;
  for (Language language : allLanguages()) {
    codes.insert(rawValue(language));
    EXPECT_EQ(languageFromRawValue(rawValue(language)), language);
    if (script(language) == Script::cyrillic) ++cyrillic;
  }
  // The set drops duplicates, so two languages sharing a code would make this count fall short.
  EXPECT_EQ(codes.size(), 28u);
  EXPECT_EQ(cyrillic, 5);
  EXPECT_EQ(allLanguages().front(), Language::english);
  EXPECT_EQ(allLanguages().back(), Language::greek);
  EXPECT_EQ(script(Language::serbian), Script::cyrillic);
  EXPECT_EQ(script(Language::bosnian), Script::latin);
  EXPECT_EQ(script(Language::croatian), Script::latin);
  EXPECT_EQ(languageFromRawValue("el"), Language::greek);
  EXPECT_EQ(script(Language::greek), Script::greek);
  // Lookup is exact: upper case, three-letter and unlisted codes yield nullopt.
  for (const char* bad : {"EN", "En", "", "eng", "zh"})
    EXPECT_EQ(languageFromRawValue(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace drovan
