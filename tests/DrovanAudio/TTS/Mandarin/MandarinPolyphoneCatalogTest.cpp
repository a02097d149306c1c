/*
 * Feeds small polyphone tables to the catalog and compares labels, characters and candidate lists
 * with hand-worked values. Candidates are positions in the sorted label list, so the expected
 * numbers hold only together with that order. Parse errors are checked by their exact message,
 * while failures to read a file must surface as a different exception type.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "TTS/Mandarin/MandarinPolyphoneCatalog.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

TEST(MandarinPolyphoneCatalogTest, BuildsSortedLabelsAndCandidatesFromCrLfText) {
  // The text mixes tab and multi-space separators, padding, a repeated pair and a last line ended
  // by a lone CR; none of these may add or alter an entry.
  const MandarinPolyphoneCatalog catalog(
      "# comment\r\n\r\n  行\tㄒㄧㄥ2 \r\n行    ㄏㄤ2\r\n了\tㄌㄜ5\r\n行\tㄒㄧㄥ2\r\n"
      "\t# indented comment\r\n了 ㄌㄧㄠ3\r\n长\tㄓㄤ3\n\n长\tㄔㄤ2\r");
  EXPECT_EQ(catalog.labels(),
            (std::vector<std::string>{"ㄌㄜ5", "ㄌㄧㄠ3", "ㄏㄤ2", "ㄒㄧㄥ2", "ㄓㄤ3", "ㄔㄤ2"}));
  EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"了", "行", "长"}));
  ASSERT_NE(catalog.candidates("行"), nullptr);
  // Order of first appearance: ㄒㄧㄥ2 (label 3) comes before ㄏㄤ2 (label 2), and the repeated ㄒㄧㄥ2
  // line adds nothing.
  EXPECT_EQ(*catalog.candidates("行"), (std::vector<int>{3, 2}));
  EXPECT_EQ(*catalog.candidates("长"), (std::vector<int>{4, 5}));
  EXPECT_EQ(catalog.index("长"), 2);
  EXPECT_EQ(catalog.candidates("中"), nullptr);
  EXPECT_EQ(catalog.bopomofo(0), "ㄌㄜ5");
  EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
  // Six labels make 0 to 5 the valid range, so 6 is the first index past the end.
  EXPECT_EQ(catalog.bopomofo(6), std::nullopt);

  // Reordered lines: the same labels and characters, only the candidate order changes.
  const MandarinPolyphoneCatalog reordered(
      "行\tㄏㄤ2\n长\tㄔㄤ2\n了\tㄌㄜ5\n行\tㄒㄧㄥ2\n"
      "了\tㄌㄧㄠ3\n长\tㄓㄤ3\n");
  EXPECT_EQ(reordered.labels(), catalog.labels());
  EXPECT_EQ(reordered.chars(), catalog.chars());
  EXPECT_EQ(*reordered.candidates("行"), (std::vector<int>{2, 3}));
  EXPECT_TRUE(MandarinPolyphoneCatalog("# only\n\n").labels().empty());
}

TEST(MandarinPolyphoneCatalogTest, MalformedLinesAreRefusedWithTheirMessage) {
  struct Case {
    const char* text;
    const char* description;
  };
  // The ideographic space U+3000 does not separate columns, so that row fails like one with no
  // second column.
  const Case cases[] = {
      {"行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
      {"行\u3000ㄏㄤ2\n",
       "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行\u3000ㄏㄤ2'"},
      {"行业 ㄏㄤ2\n",
       "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行业'"},
  };
  for (const auto& c : cases) {
    try {
      MandarinPolyphoneCatalog catalog(c.text);
      ADD_FAILURE() << c.text;
    } catch (const MandarinPolyphoneCatalog::LoadError& error) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
}

TEST(MandarinPolyphoneCatalogTest, ToneDigitFormAndLoad) {
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄉㄟ3"), "ㄉㄟ3");
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄉㄨㄥˋ"), "ㄉㄨㄥ4");
  // The neutral mark gives 5 and an unmarked syllable 1, but empty input stays empty instead of
  // becoming "1".
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄙ˙"), "ㄙ5");
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm("ㄓㄨㄥ"), "ㄓㄨㄥ1");
  EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(""), "");

  foundation::TemporaryDirectory folder(std::filesystem::temp_directory_path(), "mandarin-catalog");
  const auto good = folder.path() / "POLYPHONIC_CHARS.txt";
  foundation::FileManager::writeFile(good, "行\tㄏㄤ2\r\n");
  EXPECT_EQ(MandarinPolyphoneCatalog::load(good).labels().size(), 1u);
  const auto bad = folder.path() / "bad.txt";
  // These bytes are not valid UTF-8, so loading fails before any line is parsed.
  foundation::FileManager::writeFile(bad, "\xff\xfe");
  EXPECT_THROW(MandarinPolyphoneCatalog::load(bad), foundation::FileError);
  EXPECT_THROW(MandarinPolyphoneCatalog::load(folder.path() / "missing.txt"),
               foundation::FileError);
}

}  // namespace
}  // namespace drovan
