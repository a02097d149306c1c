/*
 * Runs G2PModel against small vocabularies and models written to a temporary folder, from loading
 * through greedy decoding to the phonemes returned. The fixture writes the files and then builds a
 * model, which reads them on its first use, so files have to be in place before that call. The
 * tests pin down the ids fed in and read out, the error kind for each broken file or output, the
 * effect of the CI variable, and the sharing of instances per folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "G2PTestEnvironment.h"
#include "G2PTestModels.h"
#include "TTS/G2P/G2PModel.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace g2_p_model_test {
namespace {

using Kind = G2PModel::G2PModelError::Kind;
using Phonemes = std::vector<std::string>;
using g2ptest::EnglishDecoder;
namespace fs = std::filesystem;

const char* defaultVocabulary = R"({
  "grapheme_to_id": {"a": 4, "b": 5, "ab": 9, "e\u0301": 6},
  "id_to_phoneme": {"4": "A", "5": "B", "6": "E", "7": "K", "8": "SH", "3": "UNK", "x": "bad",
                    "11": "^", "13": "?", "14": "a", "15": "b", "16": "é", "18": "^8"}
})";

class G2PModelTest : public ::testing::Test {
 protected:
  // CI is unset for the whole test because a model that cannot load returns no answer while it is
  // set, and the tests here expect the error.
  G2PModelTest() : folder_("g2p-test"), noCi_("CI", std::nullopt) {
    foundation::FileManager::createDirectory(kokoro());
  }
  fs::path models() const { return folder_.path(); }
  fs::path kokoro() const { return folder_.path() / "kokoro"; }
  void writeVocabulary(const std::string& json) {
    foundation::FileManager::writeFile(kokoro() / "g2p_vocab.json", json);
  }
  // Builds a new model after both writes on each call, so a result never comes from files loaded
  // for an earlier case.
  std::optional<Phonemes> run(const EnglishDecoder& decoder, const std::string& word,
                              const std::string& vocabulary = defaultVocabulary) {
    writeVocabulary(vocabulary);
    g2ptest::writeEnglishModels(kokoro(), decoder);
    G2PModel model(models());
    return model.phonemize(word);
  }
  Kind failure(G2PModel& model, const std::string& word = "ab") {
    try {
      model.phonemize(word);
    } catch (const G2PModel::G2PModelError& error) {
      return error.errorCase();
    }
    // The recorded failure fails the test even when the caller expects vocabLoadFailed, the value
    // returned below only to satisfy the signature.
    ADD_FAILURE() << "no G2P error";
    return Kind::vocabLoadFailed;
  }

  foundation::TemporaryDirectory folder_;
  ScopedEnvironment noCi_;
};

TEST_F(G2PModelTest, GreedyDecodingStopsAtTheEndTokenOrAfter64Ids) {
  EnglishDecoder table;
  // Ids 0, start, unknown and one without a phoneme never reach the output.
  table.picks = {8, 0, 3, 1, 12, 7, 2};
  oslog::LogCapture capture;
  // Traced: 8 gives SH; 0, 3, 1 and 12 are dropped, 3 even though the vocabulary maps it to UNK; 7
  // gives K; 2 ends decoding.
  EXPECT_EQ(run(table, "ab"), (Phonemes{"SH", "K"}));
  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    if (record.subsystem == "com.drovanaudio.tts" && record.category == "G2PModel") {
      messages.push_back(record.message);
    }
  }
  // "ab" and "x" are no vocabulary entries.
  EXPECT_EQ(messages, (std::vector<std::string>{"Loaded G2P vocab (3 graphemes, 12 phonemes)",
                                                "Loaded G2P CoreML models"}));

  table.picks = {2};
  // The end id comes first, so no phoneme is collected, and the answer is nullopt rather than an
  // empty list.
  EXPECT_EQ(run(table, "ab"), std::nullopt);

  EnglishDecoder endless;
  endless.fill = 8;
  // The end id is never picked, so only the limit of 64 ids ends the loop.
  EXPECT_EQ(run(endless, "ab"), Phonemes(64, "SH"));

  // Ties go to the lowest index.
  EnglishDecoder tie;
  // The table holds 80 steps of 32 scores, indexed as step * 32 + id. Step 0 scores ids 7 and 8
  // equally, so K shows that 7 won, and every later step favours the end id 2.
  tie.customTable.assign(80 * 32, 0.0f);
  tie.customTable[7] = 1.0f;
  tie.customTable[8] = 1.0f;
  for (int row = 1; row < 80; ++row) tie.customTable[row * 32 + 2] = 1.0f;
  EXPECT_EQ(run(tie, "ab"), (Phonemes{"K"}));
}

TEST_F(G2PModelTest, InputIdsAreStartCharactersEnd) {
  // The echo decoder speaks the encoder's ids back, each plus 10, and stops at the end id.
  EnglishDecoder echo;
  echo.kind = EnglishDecoder::Kind::echo;
  echo.picks.resize(32);
  // The largest result is 21 + 10 = 31, the last id that fits in 32 scores. For "ab" the encoder
  // gets 1, 4, 5, 2, which come back as 11, 14, 15 and the end id, read as "^", "a", "b".
  for (int id = 0; id < 22; ++id) echo.picks[id] = id + 10;
  echo.picks[2] = 2;
  const struct {
    const char* word;
    Phonemes expected;
  } cases[] = {
      {"ab", {"^", "a", "b"}},
      {"ba", {"^", "b", "a"}},
      {"abz", {"^", "a", "b", "?"}},  // unknown grapheme
      {"e\xCC\x81", {"^", "é"}},      // one character of two scalars
      {"A", {"^", "?"}},              // no case change
      {"a\xFF", {"^", "a", "?"}},     // invalid UTF-8 is a replacement character
      {"", {"^"}},                    // start and end only
  };
  for (const auto& c : cases) EXPECT_EQ(run(echo, c.word), c.expected) << c.word;

  // The vocabulary can replace the special ids: start 8 comes back as 18, "a" as 14, and "b",
  // which has no entry here, becomes the unknown id 6 and comes back as 16.
  EXPECT_EQ(run(echo, "ab", R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"18": "^8",
            "14": "a", "16": "x"}, "bos_token_id": 8, "unk_token_id": 6})"),
            (Phonemes{"^8", "a", "x"}));
}

TEST_F(G2PModelTest, LogitsThatDoNotCoverTheStepFailTheDecoder) {
  writeVocabulary(defaultVocabulary);
  const struct {
    const char* name;
    EnglishDecoder::Kind kind;
  } cases[] = {
      {"one row for two ids", EnglishDecoder::Kind::constantRow},
      {"rank two", EnglishDecoder::Kind::rankTwo},
      {"no logits output", EnglishDecoder::Kind::missingLogits},
  };
  for (const auto& c : cases) {
    EnglishDecoder decoder;
    decoder.kind = c.kind;
    // The fill must not be the end id, since decoding has to go past its first step before one row
    // is too few for two ids.
    decoder.fill = 8;
    g2ptest::writeEnglishModels(kokoro(), decoder);
    G2PModel model(models());
    EXPECT_EQ(failure(model), Kind::decoderPredictionFailed) << c.name;
  }
  g2ptest::writeEnglishModels(kokoro(), EnglishDecoder{}, /*encoderOutputNamedWrong=*/true);
  G2PModel wrongEncoder(models());
  EXPECT_EQ(failure(wrongEncoder), Kind::encoderPredictionFailed);
  try {
    wrongEncoder.phonemize("a");
  } catch (const G2PModel::G2PModelError& error) {
    EXPECT_EQ(error.description(), "G2P encoder prediction failed.");
  }
}

TEST_F(G2PModelTest, VocabularyFilesAreValidated) {
  // Neither the vocabulary nor the models exist yet, and the error names the vocabulary, so that
  // is loaded first.
  G2PModel missing(models());
  try {
    missing.loadIfNeeded();
    ADD_FAILURE();
  } catch (const G2PModel::G2PModelError& error) {
    EXPECT_EQ(error.description(),
              "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                  (kokoro() / "g2p_vocab.json").string());
  }
  // Ids must be whole numbers that fit in 32 signed bits. 4294967300 is 2^32 + 4 and would wrap to
  // the valid id 4 if it were cut down, and -2147483649 is one below the minimum. A numeric key
  // out of range rejects the file, while a key such as "x" in the default vocabulary is just
  // skipped.
  const char* malformed[] = {
      R"([1, 2])",
      R"({"id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": 4}})",
      R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": 4.5}, "id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": 4}})",
      R"({"grapheme_to_id": [], "id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": 4294967300}, "id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": -2147483649}, "id_to_phoneme": {}})",
      R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4294967296": "x"}})",
      R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {}, "bos_token_id": 1099511627776})",
      R"({"grapheme_to_id": {"a": 4}, "id_to_phoneme": {}, "eos_token_id": "2"})",
  };
  for (const char* json : malformed) {
    writeVocabulary(json);
    G2PModel model(models());
    try {
      model.loadIfNeeded();
      ADD_FAILURE() << json;
    } catch (const G2PModel::G2PModelError& error) {
      EXPECT_EQ(error.description(), "Failed to load G2P g2p_vocab.json: invalid JSON structure")
          << json;
    }
  }
  writeVocabulary("{not json");
  G2PModel broken(models());
  // Text that does not parse at all surfaces as the parser's own JsonError, not as a
  // G2PModelError.
  EXPECT_THROW(broken.loadIfNeeded(), foundation::JsonError);

  writeVocabulary(defaultVocabulary);
  G2PModel noModels(models());
  try {
    noModels.loadIfNeeded();
    ADD_FAILURE();
  } catch (const G2PModel::G2PModelError& error) {
    EXPECT_EQ(error.description(),
              "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                  (kokoro() / "G2PEncoder.mlmodelc").string());
  }
}

TEST_F(G2PModelTest, ContinuousIntegrationTurnsLoadFailuresIntoNoAnswer) {
  // One instance is used throughout, to show that a failed load is not remembered.
  G2PModel model(models());
  EXPECT_EQ(failure(model), Kind::vocabLoadFailed);
  {
    ScopedEnvironment ci("CI", "true");
    EXPECT_EQ(model.phonemize("ab"), std::nullopt);
  }
  {
    // An empty value still counts as set; what matters is that the variable is present.
    ScopedEnvironment ci("CI", "");
    EXPECT_EQ(model.phonemize("ab"), std::nullopt);
  }
  EXPECT_EQ(failure(model), Kind::vocabLoadFailed);
  // A later call loads what has appeared since.
  EnglishDecoder decoder;
  decoder.picks = {7, 2};
  writeVocabulary(defaultVocabulary);
  g2ptest::writeEnglishModels(kokoro(), decoder);
  EXPECT_EQ(model.phonemize("ab"), (Phonemes{"K"}));
}

TEST_F(G2PModelTest, RegistrySharesLiveInstancesPerFolder) {
  const auto target = models() / "real";
  foundation::FileManager::createDirectory(target);
  fs::create_directory_symlink(target, models() / "link");
  // Keys are resolved paths, so a symlink, a ".." step or a trailing slash leads to the same entry
  // as the plain folder.
  EXPECT_EQ(G2PModel::registryKey(models() / "link"), G2PModel::registryKey(target));
  EXPECT_EQ(G2PModel::registryKey(models() / "real" / ".." / "real/"),
            G2PModel::registryKey(target));
  EXPECT_EQ(G2PModel::registryKey(target), fs::canonical(target).string());

  auto first = G2PModel::shared(target);
  EXPECT_EQ(G2PModel::shared(models() / "link"), first);
  EXPECT_NE(G2PModel::shared(models()), first);
  std::weak_ptr<G2PModel> released = first;
  first.reset();
  // The registry keeps only weak references, so dropping the last outside owner destroys the
  // model.
  EXPECT_TRUE(released.expired());
  auto fresh = G2PModel::shared(target);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->modelsDirectory(), std::optional<fs::path>(target));

  G2PModel::Registry registry;
  auto a = G2PModel::lookupOrCreate(registry, "k", std::nullopt);
  EXPECT_EQ(G2PModel::lookupOrCreate(registry, "k", std::nullopt), a);
  { auto gone = G2PModel::lookupOrCreate(registry, "gone", std::nullopt); }
  // The dead "gone" entry is still counted beside "k", because expired entries are cleared when a
  // new one is created, not when their model dies.
  EXPECT_EQ(registry.size(), 2u);
  auto b = G2PModel::lookupOrCreate(registry, "other", std::nullopt);
  EXPECT_EQ(registry.size(), 2u);  // the dead entry went when "other" was made

  ScopedEnvironment home("HOME", models().string());
  // Only the temporary folder is canonicalized, as fs::canonical throws for a path that does not
  // exist and nothing has created .cache below it.
  EXPECT_EQ(G2PModel::registryKey(std::nullopt),
            (fs::canonical(models()) / ".cache" / "drovanaudio" / "Models").string());
  auto byDefault = G2PModel::shared();
  EXPECT_EQ(G2PModel::shared(), byDefault);
  // The default folder goes into the key only; the model itself still reports that no folder was
  // given.
  EXPECT_EQ(byDefault->modelsDirectory(), std::nullopt);
}

}  // namespace
}  // namespace g2_p_model_test
}  // namespace drovan
