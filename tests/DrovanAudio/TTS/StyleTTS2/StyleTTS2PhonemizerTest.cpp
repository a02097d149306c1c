#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../G2P/G2PTestEnvironment.h"
#include "../G2P/G2PTestModels.h"
#include "TTS/G2P/EnglishIpaPhonemizer.h"
#include "TTS/G2P/G2PModel.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2Phonemizer.h"
#include "TTS/StyleTTS2/StyleTTS2TextCleaner.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace styletts2_phonemizer_test {

namespace fs = std::filesystem;
using Phonemizer = StyleTTS2Phonemizer;
using foundation::FileManager;

// A G2P model that answers "k", "ə", "O" for any word (or nothing with `silent`).
std::shared_ptr<G2PModel> writeG2P(const fs::path& models, bool silent = false) {
  const auto kokoro = models / "kokoro";
  FileManager::createDirectory(kokoro, true);
  FileManager::writeFile(kokoro / "g2p_vocab.json", R"({
    "grapheme_to_id": {"a": 4, "b": 5, "c": 6},
    "id_to_phoneme": {"4": "k", "5": "\u0259", "6": "O"}})");
  g2ptest::EnglishDecoder decoder;
  decoder.picks = silent ? g2ptest::Picks{2} : g2ptest::Picks{4, 5, 6, 2};
  g2ptest::writeEnglishModels(kokoro, decoder);
  return std::make_shared<G2PModel>(models);
}

Phonemizer::Table lowerTable() {
  return {{"hello", {"h", "ə", "l", "ˈ", "O"}},
          {"world", {"w", "ˈɜɹ", "ld"}},
          {"us", {"ʌs"}},
          {"don't", {"dˈOnt"}},
          {"wellknown", {"wˈɛl", "nˈOn"}}};
}

Phonemizer::Table letterTable() {
  return {{"A", {"ˈA"}}, {"I", {"ˈI"}}, {"U", {"jˈu"}}, {"S", {"ˈɛs"}}, {"N", {"ˈɛn"}}};
}

class StyleTTS2PhonemizerTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& record : capture_.records())
      if (record.category == Phonemizer::logCategory) out.push_back(record.message);
    return out;
  }
  bool logged(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

  foundation::TemporaryDirectory dir_{"styletts2-phonemizer-"};
  ScopedEnvironment noCi_{"CI", std::nullopt};
  oslog::LogCapture capture_;
};

TEST_F(StyleTTS2PhonemizerTest, WordsResolveThroughLettersLexiconAcronymsAndG2PInOrder) {
  Phonemizer phonemizer(lowerTable(), letterTable(), writeG2P(dir_.path()));
  struct Case {
    std::string text;
    std::string phonemes;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \n\t ", ""},
      {"Hello, world.", "həlˈoʊ , wˈɜɹld ."},
      {"AI", "ˈeɪ ˈaɪ"},            // letter names before any lexicon entry
      {"us US", "ʌs jˈu ˈɛs"},      // only the exact capital form is an override
      {"NASA", "ˈɛn ˈeɪ ˈɛs ˈeɪ"},  // an acronym the lexicon lacks
      {"Well-Known don't", "wˈɛlnˈoʊn dˈoʊnt"},
      {"U.S.", "jˈu . ˈɛs ."},
      {"zebra", "kəoʊ"},  // the G2P model, diphthongs written out
      {"?!", "? !"},
  };
  for (const auto& c : cases) EXPECT_EQ(phonemizer.phonemize(c.text), c.phonemes) << c.text;
  // A lexicon entry for NASA wins over spelling it.
  phonemizer.caseSensitiveWordToPhonemes["NASA"] = {"nˈæsə"};
  EXPECT_EQ(phonemizer.phonemize("NASA"), "nˈæsə");
  EXPECT_EQ(phonemizer.encode(""), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(phonemizer.encode("us."), (std::vector<std::int32_t>{0, 138, 61, 16, 4}));
  EXPECT_TRUE(logged("Phonemized 4 tokens \u2014 lexicon hits: 2, G2P fallback: 0"));
  EXPECT_TRUE(logged("Phonemized 1 tokens \u2014 lexicon hits: 0, G2P fallback: 1"));
}

TEST_F(StyleTTS2PhonemizerTest, LexiconKeysAreComposedAsTheTextIs) {
  // "café" written decomposed; "naïve" both ways, the composed key winning.
  Phonemizer phonemizer({{"cafe\u0301", {"k", "æ", "f", "ˈA"}},
                         {"na\u00EFve", {"n", "ɑ", "ˈiv"}},
                         {"nai\u0308ve", {"x"}}},
                        {{"E\u0301", {"ˈA"}}}, writeG2P(dir_.path(), true));
  EXPECT_EQ(phonemizer.wordToPhonemes.size(), 2u);
  for (const std::string text : {"caf\u00E9", "cafe\u0301"}) {
    EXPECT_EQ(phonemizer.phonemize(text), "kæfˈeɪ") << text;
  }
  EXPECT_EQ(phonemizer.phonemize("nai\u0308ve"), "nɑˈiv");
  EXPECT_EQ(phonemizer.phonemize("\u00C9"), "ˈeɪ");
}

TEST_F(StyleTTS2PhonemizerTest, UnresolvedWordsPassAsGraphemesUnlessNothingResolves) {
  auto silent = writeG2P(dir_.path(), true);
  Phonemizer phonemizer({}, {{"A", {"ˈA"}}}, silent);
  EXPECT_EQ(phonemizer.phonemize("qwerty, qwerty"), "qwerty , qwerty");
  EXPECT_TRUE(logged("G2P returned nil for 'qwerty'; passing graphemes"));

  const std::string text = "qwertyuiop asdfghjkl zxcvbnm qwertyuiop asdfghjkl";
  try {
    phonemizer.phonemize(text);
    ADD_FAILURE() << "no error";
  } catch (const StyleTTS2Error& error) {
    EXPECT_EQ(error.errorCase(), StyleTTS2Error::Kind::phonemizationFailed);
    EXPECT_EQ(error.description(),
              "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P "
              "(input='" +
                  text.substr(0, 40) + "')");
  }

  // "AI" without an entry for "I": the notice, then the G2P model (silent here).
  EXPECT_EQ(phonemizer.phonemize("AI."), "AI .");
  EXPECT_TRUE(
      logged("Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
             "falling back to the bundled pronunciation"));
  // With an empty word table no summary is logged.
  for (const auto& line : lines()) EXPECT_EQ(line.rfind("Phonemized ", 0), std::string::npos);
}

TEST_F(StyleTTS2PhonemizerTest, AFailingG2PModelIsLoggedAndTheWordPassesUnchanged) {
  // No model files at all: the load fails on the first unknown word.
  auto broken = std::make_shared<G2PModel>(dir_.path() / "empty");
  Phonemizer phonemizer(lowerTable(), {}, broken);
  EXPECT_EQ(phonemizer.phonemize("hello zebra"), "həlˈoʊ zebra");
  bool warned = false;
  for (const auto& line : lines()) warned |= line.rfind("G2P failed for 'zebra': ", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST(StyleTTS2PhonemizerSteps, SplittingKeysAndDiphthongs) {
  EXPECT_EQ(Phonemizer::splitTokens("don't  well-known,U.S.\u00e9t\u00e9 42"),
            (std::vector<std::string>{"don't", "well-known", ",", "U", ".", "S", ".",
                                      "\u00e9t\u00e9", "42"}));
  EXPECT_EQ(Phonemizer::normalizedLexiconKey("Well-Known"), "wellknown");
  EXPECT_EQ(Phonemizer::normalizedLexiconKey("O'Neil's_2"), "o'neil's2");
  EXPECT_EQ(Phonemizer::normalizedLexiconKey("--"), "");
  EXPECT_EQ(Phonemizer::expandMisakiDiphthongs("AIOWYaiowy"),
            "e\u026Aa\u026Ao\u028Aa\u028A\u0254\u026Aaiowy");
  // A letter with a combining mark is another character and stays.
  EXPECT_EQ(Phonemizer::expandMisakiDiphthongs("A\u0301"), "A\u0301");
}

// The shared phonemizer keeps its own copy of the marks it passes through; each must be a token
// of the StyleTTS2 alphabet, or an edit of one list would shift the models' ids unseen.
TEST(StyleTTS2PhonemizerSteps, PassedPunctuationIsTheAlphabetsOwn) {
  EXPECT_EQ(EnglishIpaPhonemizer::punctuation, StyleTTS2TextCleaner::punctuation);
}

}  // namespace styletts2_phonemizer_test
}  // namespace drovan
