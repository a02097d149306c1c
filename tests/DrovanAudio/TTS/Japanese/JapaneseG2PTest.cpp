#include <gtest/gtest.h>

#include "JapaneseTestDictionary.h"
#include "TTS/Japanese/JapaneseG2P.h"
#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

class JapaneseG2PTest : public ::testing::Test {
 protected:
  void SetUp() override { japanesetest::Dictionary::standard().write(folder_.path()); }

  std::string failure(JapaneseG2P& g2p, std::string_view text) {
    try {
      g2p.phonemize(text);
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::inputProcessingFailed);
      return error.description();
    }
    return "(no error)";
  }

  foundation::TemporaryDirectory folder_{std::filesystem::temp_directory_path(), "jag2p"};
};

TEST_F(JapaneseG2PTest, PhonemizesTrimmedTextAndFailsWithTheMessages) {
  JapaneseG2P g2p(folder_.path());
  EXPECT_EQ(g2p.phonemize("\n 東京都に行く\u3000\r\n"), "toːkʲoːto ɲi ikɯ");
  EXPECT_EQ(g2p.phonemize("東京都に行く"), g2p.phonemize("東京都に行く"));
  EXPECT_EQ(failure(g2p, " \n\u2028\t"),
            "KokoroAne input processing failed: Japanese G2P received empty text.");
  EXPECT_EQ(failure(g2p, " 漢 "),
            "KokoroAne input processing failed: Japanese G2P produced no phonemes for ' 漢 '.");
  EXPECT_EQ(g2p.phonemize("さくら"), "sakɯɾa");  // still usable
}

// A kanji number the dictionary holds as a word keeps its reading, unless the text the
// normalizer was given wrote it in digits: both tokenizations of the conversion are told so, and
// the messages stay those of the text alone.
TEST_F(JapaneseG2PTest, KanjiWordsWrittenAsDigitsReadAsNumbers) {
  auto dictionary = japanesetest::Dictionary::standard();
  for (const auto& [key, reading] : std::vector<std::pair<std::string, std::string>>{
           {"八", "ハチ"}, {"百", "ヒャク"}, {"万", "マン"}, {"八百万", "ヤオヨロズ"}}) {
    dictionary.system.push_back({key, 1, 1, 1000, "名詞," + reading + "," + reading});
  }
  dictionary.write(folder_.path());
  JapaneseG2P g2p(folder_.path());
  EXPECT_EQ(g2p.phonemize("八百万に行く"), "jaojoɾozɨ ɲi ikɯ");
  // Between brackets what the grammar wrote (for 800万, 8000000, …); the flags follow the text
  // through its trimming.
  const struct {
    const char* text;
    const char* phonemes;
  } cases[] = {
      {"八百万に行く", "jaojoɾozɨ ɲi ikɯ"},      {" \u3000[八百]万に行く\n", "haʔpʲakɯmaɴ ɲi ikɯ"},
      {"[八百万]に行く", "haʔpʲakɯmaɴ ɲi ikɯ"},  {"八百万に[八百]万", "jaojoɾozɨ ɲi haʔpʲakɯmaɴ"},
      {"[ ]八百万に[行く]", "jaojoɾozɨ ɲi ikɯ"},
  };
  for (const auto& c : cases) {
    const auto spoken = japanesetest::grammarText(c.text);
    EXPECT_EQ(g2p.phonemize(spoken.text, spoken.verbalized), c.phonemes) << c.text;
  }
  // Flags that are not one a byte say nothing.
  EXPECT_EQ(g2p.phonemize("八百万に行く", std::vector<bool>(3, true)), "jaojoɾozɨ ɲi ikɯ");
  try {
    g2p.phonemize(" 漢 ", std::vector<bool>(5, true));
    FAIL() << "no error";
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.description(),
              "KokoroAne input processing failed: Japanese G2P produced no phonemes for ' 漢 '.");
  }
}

TEST_F(JapaneseG2PTest, WordListLines) {
  const std::string lines[] = {"東京都\r\n学校\r\n", "東京都\n学校\n", "\u3000 東京都 \t\u2028学校",
                               "\x0b\x0c東京都\u0085学校\r"};
  for (const std::string& text : lines) {
    japanesetest::writeFile(folder_.path() / "ja_words.txt", text);
    JapaneseG2P g2p(folder_.path());
    EXPECT_EQ(g2p.dictionaryWords(), (JapaneseCutlet::WordList{"東京都", "学校"})) << text;
  }
  // Entries compare under canonical equivalence: が written with a combining mark.
  japanesetest::writeFile(folder_.path() / "ja_words.txt", "か\u3099ら\n");
  EXPECT_EQ(JapaneseG2P(folder_.path()).dictionaryWords().count("がら"), 1u);
}

TEST_F(JapaneseG2PTest, CreationFailures) {
  japanesetest::writeFile(folder_.path() / "ja_words.txt", "\xff\xfe");
  EXPECT_THROW(JapaneseG2P{folder_.path()}, foundation::FileError);
  std::filesystem::remove(folder_.path() / "ja_words.txt");
  EXPECT_THROW(JapaneseG2P{folder_.path()}, foundation::FileError);
  japanesetest::writeFile(folder_.path() / "sys.dic", "");
  try {
    JapaneseG2P g2p(folder_.path());
    FAIL() << "created";
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.payload(), "MeCab dictionary sys.dic is truncated");
  }
}

}  // namespace
}  // namespace drovan
