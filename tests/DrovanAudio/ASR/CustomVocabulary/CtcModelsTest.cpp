/*
 * Checks how a CTC model bundle is looked up, downloaded, loaded and matched with its vocabulary.
 * The fixture's serve() fills a folder and hands it to a loopback hub; downloads then land in
 * bundle() or in the default cache folder, where the loaders read them, so serve() has to run
 * before a test that downloads. Tests that use loadDirect or loadVocabulary write their own folder
 * and need no hub. Captured log lines and the hub's request counts serve as evidence of the path a
 * load took, since the returned models alone would not show it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>

#include "ASR/CustomVocabulary/CtcModels.h"
#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/Parakeet/AsrModelsError.h"
#include "CtcTestModels.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TokenizerFiles.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelError.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using testing::writeText;

// Its last part is also the folder name in bundle(). The two have to agree, because load() looks
// for a variant's models in a folder of that name.
const std::string kRepo110m = "DrovanInference/parakeet-ctc-110m-coreml";

// Lookup by raw value is case-sensitive, so "CTC110M" gives no variant. This test runs without the
// fixture, so the data folder is whatever the environment says; only the last three parts of the
// cache path are compared.
TEST(CtcModelVariantTest, RawValuesNamesAndRepositories) {
  EXPECT_EQ(ctcModelVariant("ctc110m"), CtcModelVariant::ctc110m);
  EXPECT_EQ(ctcModelVariant("ctc06b"), CtcModelVariant::ctc06b);
  EXPECT_FALSE(ctcModelVariant("CTC110M").has_value());
  EXPECT_EQ(allCtcModelVariants[0], CtcModelVariant::ctc110m);
  EXPECT_EQ(allCtcModelVariants[1], CtcModelVariant::ctc06b);
  EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
  EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(repo(CtcModelVariant::ctc06b).remotePath(), "DrovanInference/parakeet-ctc-0.6b-coreml");
  const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b);
  EXPECT_EQ(folder.filename(), "parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(folder.parent_path().filename(), "Models");
  EXPECT_EQ(folder.parent_path().parent_path().filename(), "DrovanAudio");
  EXPECT_EQ(CtcModels::defaultConfiguration()->computeUnits,
            coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(CtcModels::melSpectrogramConfiguration()->computeUnits,
            coreml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(CtcModels::melSpectrogramConfiguration()->allowLowPrecisionAccumulationOnGPU);
}

// Gives each test its own temporary folder, hub and log capture, and points the default data
// folder into that temporary folder for the length of the test.
class CtcModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default folders live under this test's own data folder.
    if (const char* old = getenv("XDG_DATA_HOME")) previousDataHome_ = old;
    // The environment belongs to the whole process, so this has to happen before the test body
    // asks for a default cache folder. The final 1 replaces a value that is already set.
    setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
  }
  void TearDown() override {
    if (previousDataHome_) {
      setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
    } else {
      // A variable that was unset is removed again rather than set to an empty text, because
      // getenv tells the two apart.
      unsetenv("XDG_DATA_HOME");
    }
  }
  // A hub repository with the tiny bundle (vocabulary of `vocabularySize`) and a tokenizer.
  void serve(int vocabularySize = 3) {
    // The vocabulary size changes only vocab.json; the encoder written beside it keeps its four
    // classes.
    testing::writeCtcTestBundle(remote(), {}, vocabularySize);
    fs::copy_file(testing::customVocabularyFixtures() / "tokenizer.json",
                  remote() / "tokenizer.json", fs::copy_options::overwrite_existing);
    hub.serveFolder(kRepo110m, remote());
  }
  fs::path remote() const { return temp.path() / "hub"; }
  fs::path models() const { return temp.path() / "Models"; }
  fs::path bundle() const { return models() / "parakeet-ctc-110m-coreml"; }
  // Keeps the order of logging, so back() is the last thing the loader reported. Other categories
  // are filtered out, since they could otherwise take that last place.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
      if (r.category == "CtcModels") lines.push_back(r.message);
    }
    return lines;
  }

  // Declared first and so destroyed last: the hub serves a folder below it and must be gone before
  // it.
  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
  oslog::LogCapture capture;

 private:
  std::optional<std::string> previousDataHome_;
};

// Keys may carry a sign, so "+1" becomes 1 and "-2" stays -2. A key that is empty, has other
// characters or does not fit the id type is skipped without failing the load, as long as some
// valid id remains.
TEST_F(CtcModelsTest, VocabularyKeysAreStrictDecimalIds) {
  const struct {
    const char* json;
    CtcVocabulary expected;
  } cases[] = {
      {R"({"0": "a", "+1": "b", "x": "c", "": "d", "1x": "e", "-2": "f"})",
       {{0, "a"}, {1, "b"}, {-2, "f"}}},
      {R"({"99999999999999999999": "big", "3": "ok"})", {{3, "ok"}}},
  };
  for (const auto& c : cases) {
    writeText(temp.path() / "v" / "vocab.json", c.json);
    EXPECT_EQ(CtcModels::loadVocabulary(temp.path() / "v"), c.expected) << c.json;
  }
  // The last case of the loop had two entries, one of them out of range, so the count is of the
  // ids kept and not of the keys in the file.
  EXPECT_EQ(messages().back(), "Loaded CTC vocabulary with 1 tokens from " +
                                   (temp.path() / "v" / "vocab.json").string());
  try {
    CtcModels::loadVocabulary(temp.path() / "none");
    ADD_FAILURE();
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.description(), "ASR model 'vocab.json' not found at: " +
                                       (temp.path() / "none" / "vocab.json").string());
  }
}

// A vocabulary that would read as empty (a recognizer then outputs nothing) fails naming the
// file and what is wrong, and so does text that is no JSON.
TEST_F(CtcModelsTest, VocabularyThatIsNoVocabularyFailsNamingTheFile) {
  const std::string file = (temp.path() / "v" / "vocab.json").string();
  const struct {
    const char* name;
    const char* json;
    std::string description;
  } cases[] = {
      {"array", R"(["a", "b"])",
       "Failed to load ASR models: " + file +
           " is not a CTC vocabulary: its top level is array, not an object of token ids to "
           "pieces"},
      {"numbers", R"({"0": 1, "1": 2})",
       "Failed to load ASR models: " + file +
           " is not a CTC vocabulary: the piece of \"0\" is number, not a string"},
      {"no ids", R"({"x": "a"})",
       "Failed to load ASR models: " + file +
           " is not a CTC vocabulary: it holds no decimal token ids"},
      {"empty object", "{}",
       "Failed to load ASR models: " + file +
           " is not a CTC vocabulary: it holds no decimal token ids"},
      {"not JSON", "{\"0\": \"a\",\n\"1\" \"b\"}",
       "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" + file +
           ": The given data was not valid JSON. [json.exception.parse_error.101] parse error at "
           "line 2, column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(temp.path() / "v" / "vocab.json", c.json);
    try {
      CtcModels::loadVocabulary(temp.path() / "v");
      // A non-fatal failure, so the remaining cases still run when one loads unexpectedly.
      ADD_FAILURE() << "loaded";
    } catch (const platform::Error& error) {
      // Only the beginning is compared, because the JSON library's own wording follows the
      // position in the text. The handler takes the common base class, as the cases fail with
      // different error types.
      EXPECT_TRUE(error.description().starts_with(c.description)) << error.description();
    }
  }
}

TEST_F(CtcModelsTest, DirectLoadingAndPresenceCheck) {
  const auto folder = temp.path() / "direct";
  testing::writeCtcTestBundle(folder);
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  // The variant is the caller's statement and is recorded as given: the same tiny bundle is loaded
  // here as ctc06b and its folder name plays no part.
  auto models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
  EXPECT_TRUE(models.melSpectrogram && models.encoder);
  EXPECT_EQ(models.vocabulary.size(), 3u);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.directory, folder);
  EXPECT_EQ(models.configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  // The front end has a configuration of its own. The one kept in the result describes the
  // encoder, so the two differ in compute units.
  EXPECT_EQ(models.melSpectrogram->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
  const auto log = messages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "CTC encoder loaded with computeUnits: cpuAndNeuralEngine (MelSpectrogram: "
                      "cpuOnly)"),
            log.end());
  EXPECT_EQ(log.back(), "Successfully loaded CTC models directly (3 vocab tokens)");

  // The vocabulary counts towards presence: both compiled models are still there, yet the folder
  // no longer passes.
  fs::remove(folder / "vocab.json");
  EXPECT_FALSE(CtcModels::modelsExist(folder));
  // Now the vocabulary and the encoder are both missing. The error names AudioEncoder, so a
  // missing model is reported before a missing vocabulary.
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  try {
    CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    ADD_FAILURE();
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(error.description(), "ASR model 'AudioEncoder' not found at: " +
                                       (folder / "AudioEncoder.mlmodelc").string());
  }
}

// A compiled model that does not load gets one more try through the compiler; that copy is
// not kept, also when it fails too.
TEST_F(CtcModelsTest, DirectLoadingRetriesThroughTheCompilerAndKeepsNoCopy) {
  const auto folder = temp.path() / "direct";
  testing::writeCtcTestBundle(folder);
  // The front end stays present but cannot be parsed, which leads to the second try; a missing
  // folder would end in modelNotFound instead.
  writeText(folder / "MelSpectrogram.mlmodelc" / "model.mil", "not a program");
  // An empty folder of its own as TMPDIR makes a compiled copy that was left behind visible in the
  // final check.
  const auto compilerOutput = temp.path() / "tmp";
  fs::create_directories(compilerOutput);
  std::optional<std::string> previousTmp;
  if (const char* old = getenv("TMPDIR")) previousTmp = old;
  setenv("TMPDIR", compilerOutput.c_str(), 1);
  // EXPECT_THROW lets the test go on after a mismatch, so the environment is restored below in
  // either case. An ASSERT here would leave TMPDIR changed for later tests.
  EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), coreml::MLModelError);
  if (previousTmp) {
    setenv("TMPDIR", previousTmp->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(messages().back(), "Direct load failed, attempting compilation...");
  EXPECT_TRUE(fs::is_empty(compilerOutput));
}

TEST_F(CtcModelsTest, DownloadFetchesOnceAndForceStartsAfresh) {
  serve();
  EXPECT_EQ(CtcModels::download(bundle(), CtcModelVariant::ctc110m, false), bundle());
  EXPECT_TRUE(CtcModels::modelsExist(bundle()));
  EXPECT_TRUE(fs::exists(bundle() / "tokenizer.json"));
  // Counts the requests of the first download. The second call must leave the number as it is, and
  // the forced one must raise it.
  const auto requests = hub.server.requests().size();
  CtcModels::download(bundle(), CtcModelVariant::ctc110m, false);
  EXPECT_EQ(hub.server.requests().size(), requests);  // complete: the hub is not asked

  // A file the hub does not have. Fetching over the old folder would leave it in place, so its
  // absence later shows that force empties the folder first.
  writeText(bundle() / "stale.txt", "left over");
  CtcModels::download(bundle(), CtcModelVariant::ctc110m, true);
  EXPECT_FALSE(fs::exists(bundle() / "stale.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(bundle()));
  EXPECT_GT(hub.server.requests().size(), requests);
}

TEST_F(CtcModelsTest, LoadReportsStagesInOrderAndRecoversADamagedModel) {
  serve();
  CtcModels::download(bundle(), CtcModelVariant::ctc110m, false);
  // Damage the cached front end: the hub deletes it, fetches it again and loads it.
  fs::remove_all(bundle() / "MelSpectrogram.mlmodelc");
  // The model folder exists again but holds text that is no program, so the failure comes from
  // loading and not from a missing file.
  fs::create_directories(bundle() / "MelSpectrogram.mlmodelc");
  writeText(bundle() / "MelSpectrogram.mlmodelc" / "model.mil", "not a program");
  // Taken after the first download, so a higher count later can only come from the repair.
  const auto fetched = hub.fileRequests();
  std::vector<DownloadProgress> events;
  auto models = CtcModels::load(bundle(), CtcModelVariant::ctc110m,
                                [&](const DownloadProgress& p) { events.push_back(p); });
  EXPECT_TRUE(models.melSpectrogram && models.encoder);
  EXPECT_GT(hub.fileRequests(), fetched);
  EXPECT_EQ(models.directory, bundle());
  EXPECT_EQ(models.vocabulary.size(), 3u);
  EXPECT_EQ(models.configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  ASSERT_FALSE(events.empty());
  // Stays true once a fraction above 0.5 was seen; from then on nothing may fall below 0.5. The
  // sequence 0.3, 0.5, 0.8, 0.5 passes, while 0.8, 0.4 fails. Going back within one half is
  // accepted.
  bool inStageTwo = false;
  for (const auto& event : events) {
    EXPECT_GE(event.fractionCompleted(), 0.0);
    EXPECT_LE(event.fractionCompleted(), 1.0);
    if (event.fractionCompleted() > 0.5) inStageTwo = true;
    if (inStageTwo) {
      EXPECT_GE(event.fractionCompleted(), 0.5);
    }
    if (event.phase().kind == DownloadPhase::Kind::compiling && event.phase().modelName.empty()) {
      EXPECT_GE(event.fractionCompleted(), 0.5);  // only stage two reports the final compile
    }
  }
}

// The models of a folder not named after the variant come from the variant's folder beside
// it; so must the vocabulary, whose size is the blank id.
TEST_F(CtcModelsTest, VocabularyComesFromTheFolderTheModelsCameFrom) {
  // The sizes 3 and 7 differ on purpose. Reading the vocabulary from the folder that was passed in
  // would give 7 and so a blank id of 7, while the encoder's blank is class 3.
  serve(3);
  const auto elsewhere = models() / "my-ctc-models";
  testing::writeCtcTestBundle(elsewhere, {}, 7);
  // Nothing has been downloaded yet, so this call also fetches the variant's folder from the hub.
  auto loaded = CtcModels::load(elsewhere, CtcModelVariant::ctc110m);
  EXPECT_EQ(loaded.directory, bundle());
  EXPECT_EQ(loaded.vocabulary.size(), 3u);
  EXPECT_EQ(loaded.melSpectrogram->url().parent_path(), bundle());
}

TEST_F(CtcModelsTest, VocabularyFileWithCtcTokensFromTheDefaultFolder) {
  serve();
  writeText(temp.path() / "terms.json",
            R"({"minSimilarity": 0.7, "terms": [{"text": "Kafka", "tokenIds": [1, 2],
                "ctcTokenIds": [9], "aliases": ["kafka"]}, {"text": "Postgres"}]})");
  // No folder is passed, so models and tokenizer go to the default cache folder, which SetUp has
  // moved into the temporary one. The ids in the file, [1, 2] and [9], are not carried over: CTC
  // ids are encoded anew and tokenIds is left empty.
  auto loaded = CustomVocabularyContext::loadWithCtcTokens((temp.path() / "terms.json").string(),
                                                           CtcModelVariant::ctc110m);
  // Has to follow the call above, which is what fills this folder.
  const auto tokenizer =
      CtcTokenizer::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
  ASSERT_EQ(loaded.vocab.terms.size(), 2u);
  EXPECT_FALSE(loaded.vocab.terms[0].tokenIds.has_value());
  EXPECT_EQ(loaded.vocab.terms[0].ctcTokenIds, tokenizer.encode("Kafka"));
  EXPECT_EQ(loaded.vocab.terms[0].aliases, std::vector<std::string>{"kafka"});
  EXPECT_EQ(loaded.vocab.terms[1].ctcTokenIds, tokenizer.encode("Postgres"));
  EXPECT_FLOAT_EQ(loaded.vocab.minSimilarity, 0.7f);
  EXPECT_TRUE(loaded.models.encoder != nullptr);

  // The models stay cached and complete, so the second call gets as far as the tokenizer and fails
  // there instead of fetching the file again.
  fs::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json");
  EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((temp.path() / "terms.json").string(),
                                                          CtcModelVariant::ctc110m),
               CtcTokenizer::Error);
}

}  // namespace
}  // namespace drovan
