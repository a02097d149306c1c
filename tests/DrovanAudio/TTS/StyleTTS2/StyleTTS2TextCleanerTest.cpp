/*
 * Checks the fixed symbol table of the text cleaner and the ids that encode reads from it. The
 * first test pins the table size and sampled positions; the second relies on those positions,
 * since an id is the index of a symbol in the table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "TTS/StyleTTS2/StyleTTS2TextCleaner.h"

namespace drovan {
namespace {

namespace cleaner = StyleTTS2TextCleaner;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleanerTest, SymbolTable) {
  EXPECT_EQ(cleaner::vocabularySize(), 177);
  EXPECT_EQ(cleaner::dictionary().size(), 177u);
  // 28 and 223 are UTF-8 byte counts, not characters: ids 1 to 16 are 16 symbols, yet 28 bytes.
  EXPECT_EQ(cleaner::punctuation.size(), 28u);
  EXPECT_EQ(cleaner::ipaLetters.size(), 223u);
  const auto& symbols = cleaner::symbols();
  // The set drops duplicates, so a repeated symbol would lower the count.
  EXPECT_EQ(std::set<std::string>(symbols.begin(), symbols.end()).size(), 177u);
  const struct {
    int id;
    const char* character;
  } rows[] = {{0, "$"},       {1, ";"},        {9, "\u2014"},   {16, " "},       {17, "A"},
              {42, "Z"},      {43, "a"},       {68, "z"},       {69, "\u0251"},  {78, "\u00E7"},
              {92, "\u0261"}, {156, "\u02C8"}, {160, "\u02BC"}, {168, "\u02DE"}, {174, "'\u0329"},
              {175, "'"},     {176, "\u1D7B"}};
  for (const auto& row : rows) EXPECT_EQ(symbols[static_cast<std::size_t>(row.id)], row.character);
}

TEST(StyleTTS2TextCleanerTest, Encode) {
  // With pad, id 0 is put in front, even for empty text; without it the empty text gives no ids.
  const struct {
    const char* text;
    bool pad;
    Ids ids;
  } cases[] = {
      {"", true, {0}},
      {"", false, {}},
      {"h\u0259\u02C8lo\u028A w\u025D\u02D0ld.",
       true,
       {0, 50, 83, 156, 54, 57, 135, 16, 65, 88, 158, 54, 46, 4}},
      {"'", true, {0, 175}},
      {"'\u0329", true, {0, 174}},
      {"\u02BC", false, {160}},
      {"\u0261g", false, {92, 49}},
      {"a$b", false, {43, 0, 44}},
      // Digits, other symbols and lone combining marks give nothing; a letter with a mark is
      // one character and drops whole.
      {"1#\u0301a\u0301b", false, {44}},
      // A decomposed c-cedilla is the same character as the precomposed table entry.
      {"c\u0327", false, {78}},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaner::encode(c.text, c.pad), c.ids) << c.text;
}

}  // namespace
}  // namespace drovan
