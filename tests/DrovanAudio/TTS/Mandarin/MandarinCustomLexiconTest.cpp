/*
 * Checks how lines holding a word and its reading become a lexicon, and how lexicons are merged,
 * searched and loaded from disk. A token is pinyin with a tone digit or, after "@", Bopomofo kept
 * as written. Faults in the content throw KokoroAneError, whose payload is compared in full, so a
 * change of wording in the lexicon needs the same change here.
 */
#include <gtest/gtest.h>

#include "TTS/Mandarin/MandarinCustomLexicon.h"
#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using Lexicon = MandarinCustomLexicon;
using Token = MandarinCustomLexicon::Token;
using MandarinPinyinNormalizer::Syllable;

Token syl(const char* base, int tone) { return Token::makeSyllable(Syllable{base, tone}); }

// Returns the payload so that a table can compare it. "no error" equals none of the expected
// messages, so text that parses by mistake fails the comparison too.
std::string lexiconFailure(std::string_view text) {
  try {
    Lexicon::parse(text);
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::inputProcessingFailed);
    return error.payload();
  }
  return "no error";
}

TEST(MandarinCustomLexiconTest, ParsesTokensWithCrLfLines) {
  // Comment lines and blank lines give no entry, a tab or several spaces may separate the parts,
  // and the last line needs no line end.
  const Lexicon lexicon = Lexicon::parse(
      "# names\r\n\r\n   \r\n你好 ni3 hao3\r\n女\tnü3\r\n好 @ㄏㄠ3\r\n一会儿  yi2 @ㄏ为R4\r\n"
      "大写 DA4 XIE3");
  EXPECT_EQ(lexicon.count(), 5u);
  EXPECT_EQ(lexicon.entries().at("你好"), (std::vector<Token>{syl("ni", 3), syl("hao", 3)}));
  EXPECT_EQ(lexicon.entries().at("女"), (std::vector<Token>{syl("nv", 3)}));
  EXPECT_EQ(lexicon.entries().at("好"), (std::vector<Token>{Token::makeBopomofo("ㄏㄠ3")}));
  EXPECT_EQ(lexicon.entries().at("一会儿"),
            (std::vector<Token>{syl("yi", 2), Token::makeBopomofo("ㄏ为R4")}));
  EXPECT_EQ(lexicon.entries().at("大写"), (std::vector<Token>{syl("da", 4), syl("xie", 3)}));
  // The length counts characters, not bytes: 一会儿 is 3, though it takes 9 bytes in UTF-8.
  EXPECT_EQ(lexicon.maxKeyCharCount(), 3);
  EXPECT_EQ(Lexicon::parse(""), Lexicon::empty());
  EXPECT_EQ(Lexicon::parse("# only\n\n"), Lexicon::empty());
}

TEST(MandarinCustomLexiconTest, MessagesNameTheFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"你好", "MandarinCustomLexicon: line 1 has no tokens: '你好'"},
      {"# c\n\n  \n你好  \r\n", "MandarinCustomLexicon: line 4 has no tokens: '你好'"},
      {"好 hao",
       "MandarinCustomLexicon: '好' has invalid pinyin token 'hao' (expected base+tone-digit, "
       "e.g. 'zi4')"},
      {"好 hao6",
       "MandarinCustomLexicon: '好' has invalid pinyin token 'hao6' (expected base+tone-digit, "
       "e.g. 'zi4')"},
      {"嗯 ng2",
       "MandarinCustomLexicon: '嗯' token 'ng2' parsed but MandarinBopomofoMap can't "
       "encode it"},
      {"好 @", "MandarinCustomLexicon: '好' has a bare '@' token"},
      {"好 @ㄏㄠ3x",
       "MandarinCustomLexicon: '好' bopomofo token contains char 'x' that is not in the v1.1-zh "
       "vocab"},
      {"好 hao3\n\n好 hao4", "MandarinCustomLexicon: duplicate word '好' on line 3"},
      // Line errors are found before token errors.
      {"好 hao\n你", "MandarinCustomLexicon: line 2 has no tokens: '你'"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexiconFailure(c.text), c.message) << c.text;

  // The constructor takes words and raw tokens directly, which reaches faults that a split text
  // line would not hold, such as an empty word or an empty token.
  auto entryFailure = [](const std::map<std::string, std::vector<std::string>>& entries) {
    try {
      Lexicon lexicon(entries);
    } catch (const KokoroAneError& error) {
      return error.payload();
    }
    // The std::string is needed: both returns of a lambda must deduce one type, and a bare literal
    // would give const char*.
    return std::string("no error");
  };
  EXPECT_EQ(entryFailure({{"好", {}}}), "MandarinCustomLexicon: '好' has no tokens");
  EXPECT_EQ(entryFailure({{"好", {""}}}), "MandarinCustomLexicon: '好' has an empty token");
  EXPECT_EQ(entryFailure({{"", {"hao3"}}}), "MandarinCustomLexicon: empty word");
}

TEST(MandarinCustomLexiconTest, MergeLongestMatchAndLoad) {
  const Lexicon a = Lexicon::parse("好 hao3");
  const Lexicon b = Lexicon::parse("好 hao4\n你 ni3");
  // For a word in both lexicons the argument wins, so 好 changes from hao3 to hao4.
  const Lexicon both = a.merged(b);
  EXPECT_EQ(both, Lexicon::parse("好 hao4\n你 ni3"));
  EXPECT_EQ(both.maxKeyCharCount(), 1);

  const Lexicon words = Lexicon::parse("你 ni3\n你好 ni2 hao3");
  const std::vector<std::string> text = {"你", "好", "吗"};
  // Both 你 and 你好 match at index 0 and the longer one is taken. The length counts elements of the
  // text.
  auto match = words.longestMatch(text, 0);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->length, 2);
  EXPECT_EQ(match->tokens, (std::vector<Token>{syl("ni", 2), syl("hao", 3)}));
  EXPECT_FALSE(words.longestMatch(text, 2));
  // Index 3 equals the size of the text; it gives no match instead of reading past the end.
  EXPECT_FALSE(words.longestMatch(text, 3));
  EXPECT_FALSE(Lexicon::empty().longestMatch(text, 0));

  foundation::TemporaryDirectory folder(std::filesystem::temp_directory_path(), "lexicon");
  const auto good = folder.path() / "zh.txt";
  foundation::FileManager::writeFile(good, "你好 ni3 hao3\r\n");
  EXPECT_EQ(Lexicon::load(good).count(), 1u);
  const auto bad = folder.path() / "bad.txt";
  // The byte 0xFF never occurs in UTF-8, so the file as a whole is refused and the message gives
  // its path, not a word or line.
  foundation::FileManager::writeFile(bad, "\xff hao3");
  try {
    Lexicon::load(bad);
    ADD_FAILURE();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.payload(), "MandarinCustomLexicon: file is not valid UTF-8 at " + bad.string());
  }
  // A missing file surfaces as FileError while bad content gives KokoroAneError, so a caller of
  // load has to expect both.
  EXPECT_THROW(Lexicon::load(folder.path() / "missing.txt"), foundation::FileError);
}

}  // namespace
}  // namespace drovan
