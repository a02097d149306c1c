/*
 * Checks how a BERT vocabulary file becomes a token-to-id map and how characters become
 * fixed-length model inputs. Each test writes its vocabulary into a temporary folder, loads a
 * tokenizer from it and compares ids, masks or error text. A token's id is its zero-based line, so
 * the order of lines in the literals fixes the numbers expected.
 */
#include <gtest/gtest.h>

#include "TTS/Mandarin/MandarinBertTokenizer.h"
#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using Tokenizer = MandarinBertTokenizer;
using Ids = std::vector<std::int32_t>;

class MandarinBertTokenizerTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = folder_.path() / name;
    foundation::FileManager::writeFile(path, text);
    return path;
  }
  // GoogleTest builds a new fixture for each test, so the two tests can both use the name
  // vocab.txt without sharing a file.
  foundation::TemporaryDirectory folder_{std::filesystem::temp_directory_path(), "bert"};
};

TEST_F(MandarinBertTokenizerTest, LoadsVocabWithLfOrCrLf) {
  for (const char* text :
       {"[PAD]\n[UNK]\n[CLS]\n[SEP]\n你\n", "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n你\r\n",
        "[PAD]\n[UNK]\n[CLS]\n[SEP]\n你"}) {
    const Tokenizer tokenizer = Tokenizer::load(write("vocab.txt", text));
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.unkId(), 1);
    EXPECT_EQ(tokenizer.clsId(), 2);
    EXPECT_EQ(tokenizer.sepId(), 3);
    EXPECT_EQ(tokenizer.vocab().at("你"), 4);
    EXPECT_EQ(tokenizer.vocab().size(), 5u);
  }
  // Empty lines inside the file are entries; a repeated token takes its last line.
  const Tokenizer gaps =
      Tokenizer::load(write("gaps.txt", "[PAD]\n\n[UNK]\n[CLS]\n[SEP]\n[PAD]\n"));
  EXPECT_EQ(gaps.vocab().at(""), 1);
  EXPECT_EQ(gaps.padId(), 5);

  try {
    Tokenizer::load(write("nosep.txt", "[PAD]\n[UNK]\n[CLS]\n"));
    // Reached only when load returns. Without it a missing exception would pass unnoticed, because
    // the checks sit in the catch block.
    ADD_FAILURE();
  } catch (const Tokenizer::LoadError& error) {
    EXPECT_EQ(error.description(), "BERT vocab is missing required special token '[SEP]'");
  }
  const auto empty = write("empty.txt", "");
  try {
    Tokenizer::load(empty);
    ADD_FAILURE();
  } catch (const Tokenizer::LoadError& error) {
    EXPECT_EQ(error.description(), "BERT vocab at " + empty.string() + " is empty");
  }
  EXPECT_THROW(Tokenizer(std::unordered_map<std::string, std::int32_t>{}), Tokenizer::LoadError);
}

TEST_F(MandarinBertTokenizerTest, EncodesFramesPadsAndTruncates) {
  const Tokenizer tokenizer =
      Tokenizer::load(write("vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n你\n"));
  const auto spaced = tokenizer.encode({"你", " ", "好"}, 6);
  // Reads as [CLS] 2, 你 4, 好 as [UNK] 1 since the vocabulary lacks it, [SEP] 3, then two pads. The
  // space gets no id.
  EXPECT_EQ(spaced.inputIds, (Ids{2, 4, 1, 3, 0, 0}));
  EXPECT_EQ(spaced.attentionMask, (Ids{1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(spaced.tokenTypeIds, Ids(6, 0));
  // The space still has an entry: it shares position 2 with the 好 after it, so later characters
  // keep their index.
  EXPECT_EQ(spaced.tokenPositionForChar, (std::vector<int>{1, 2, 2}));

  // The frame takes two of the four places, which leaves 4 - 2 = 2 characters. The others are
  // dropped and get no position.
  const auto cut = tokenizer.encode({"你", "你", "你", "你", "你"}, 4);
  EXPECT_EQ(cut.inputIds, (Ids{2, 4, 4, 3}));
  EXPECT_EQ(cut.attentionMask, (Ids{1, 1, 1, 1}));
  EXPECT_EQ(cut.tokenPositionForChar.size(), 2u);

  const auto none = tokenizer.encode({}, 4);
  EXPECT_EQ(none.inputIds, (Ids{2, 3, 0, 0}));
  EXPECT_TRUE(none.tokenPositionForChar.empty());

  const auto minimal = tokenizer.encode({"你"}, 2);
  EXPECT_EQ(minimal.inputIds, (Ids{2, 3}));
  EXPECT_TRUE(minimal.tokenPositionForChar.empty());

  // Below two there is no room for the frame: an error, not a crash.
  for (int length : {1, 0, -3}) {
    try {
      tokenizer.encode({"你"}, length);
      ADD_FAILURE() << length;
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::inputProcessingFailed);
    }
  }
}

}  // namespace
}  // namespace drovan
