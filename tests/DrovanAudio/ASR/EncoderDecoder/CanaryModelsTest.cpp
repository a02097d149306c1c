/*
 * Checks how Canary speech models are found on disk, loaded, downloaded and handed to managers,
 * using tiny model folders in temporary directories. The first test works on a folder directly.
 * The fixture's tests serve such a folder through a loopback hub under the repository name, so a
 * download runs without a remote server and its file requests can be counted. A one-piece
 * vocabulary goes into these folders and shows after a load that the tokenizer was read. The last
 * test changes a process-wide environment variable and has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ASR/Canary/CanaryManager.h"
#include "ASR/Canary/CanaryModels.h"
#include "ASR/Types/ASRError.h"
#include "asrmodels/TinyCanaryModels.h"
#include "audio/TestAudio.h"
#include "coreml/MLModelError.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using test_support::asrmodels::CanaryModelOptions;
using test_support::audio::TempDir;

const std::string kCanaryRepo = "DrovanInference/canary-1b-v2-coreml";

CanaryModelOptions vocabOnly() {
  CanaryModelOptions options;
  options.pieces = {{20, "▁hi"}};
  return options;
}

TEST(CanaryModelsTest, LoadsEachPrecisionWithItsUnits) {
  TempDir dir;
  // The last argument becomes part of the file names, so only the int8 encoder and decoder exist
  // at first and fp16 has to be reported as absent.
  test_support::asrmodels::writeCanaryFolder(dir.path(), vocabOnly(), "Int8");
  EXPECT_TRUE(CanaryModels::modelsExist(dir.path(), CanaryPrecision::int8));
  EXPECT_FALSE(CanaryModels::modelsExist(dir.path(), CanaryPrecision::fp16));
  const auto int8 = CanaryModels::load(dir.path(), CanaryPrecision::int8);
  EXPECT_EQ(int8.preprocessor->configuration()->computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(int8.encoder->configuration()->computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(int8.decoder->configuration()->computeUnits, MLComputeUnits::cpuOnly);
  // The units depend on both part and precision: the int8 encoder stays on the CPU, while the fp16
  // encoder further down also gets the neural engine.
  EXPECT_EQ(int8.projection->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(int8.tokenizer->piece(20), "▁hi");
  // The sequence length comes from the decoder's "input_ids"; a model without it gets 128.
  EXPECT_EQ(CanaryManager::decoderSequenceLength(*int8.decoder), 16);
  EXPECT_EQ(CanaryManager::decoderSequenceLength(*int8.preprocessor), 128);

  try {
    CanaryModels::load(dir.path(), CanaryPrecision::int4);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(), "ASR processing failed: Canary model not found: EncoderInt4");
  }

  // The fp16 encoder only as a package: not "present", but it loads by compiling elsewhere.
  test_support::asrmodels::writeCanaryFolder(dir.path(), vocabOnly(), "");
  // The second write added the unsuffixed files beside the Int8 ones. Renaming the encoder leaves
  // fp16 without a compiled encoder, which is what modelsExist looks for, while int8 stays
  // complete.
  fs::rename(dir.path() / "Encoder.mlmodelc", dir.path() / "Encoder.mlpackage");
  EXPECT_FALSE(CanaryModels::modelsExist(dir.path(), CanaryPrecision::fp16));
  const auto fp16 = CanaryModels::load(dir.path(), CanaryPrecision::fp16);
  EXPECT_EQ(fp16.encoder->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(fs::exists(dir.path() / "Encoder.mlmodelc"));

  // Without the vocabulary nothing is present and the tokenizer's error comes through.
  fs::remove(dir.path() / "vocab.json");
  // int8 still has its compiled models here, so the missing vocabulary alone must turn the answer
  // to false.
  EXPECT_FALSE(CanaryModels::modelsExist(dir.path(), CanaryPrecision::int8));
  EXPECT_THROW(CanaryModels::load(dir.path(), CanaryPrecision::int8), platform::Error);
}

class CanaryDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both precisions are on the served side, so a file of the other precision missing after a
    // download shows that it was left out on purpose.
    test_support::asrmodels::writeCanaryFolder(hubFiles_.path(), vocabOnly(), "");
    test_support::asrmodels::writeCanaryFolder(hubFiles_.path(), vocabOnly(), "Int8");
    hub.serveFolder(kCanaryRepo, hubFiles_.path());
  }
  fs::path models() const { return data_.path() / "Models"; }
  TempDir data_, hubFiles_;
  testsupport::LoopbackHub hub;
};

TEST_F(CanaryDownloadTest, FetchesOnlyWhatIsMissing) {
  const fs::path folder = CanaryModels::modelFolder(models());
  EXPECT_EQ(folder, models() / "canary-1b-v2");
  // Forcing a folder that does not exist yet just downloads.
  EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16, true, {}, models()), folder);
  EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
  EXPECT_FALSE(fs::exists(folder / "EncoderInt8.mlmodelc"));
  EXPECT_GT(hub.fileRequests(), 0u);

  // The request count keeps growing over the life of the hub, so an equal value after the second
  // call means that no file was fetched.
  const auto before = hub.fileRequests();
  oslog::LogCapture capture;
  EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16, false, {}, models()), folder);
  EXPECT_EQ(hub.fileRequests(), before);
  bool logged = false;
  for (const auto& r : capture.records()) {
    // Other records may be captured too; one with both this category and this exact text is
    // enough.
    logged |= r.category == "CanaryModels" &&
              r.message == "Canary models already present at: " + folder.string();
  }
  EXPECT_TRUE(logged);

  // Another precision is missing its encoder and decoder, so it downloads.
  const auto loaded = CanaryModels::downloadAndLoad(CanaryPrecision::int8, {}, models());
  EXPECT_GT(hub.fileRequests(), before);
  EXPECT_TRUE(fs::exists(folder / "EncoderInt8.mlmodelc"));
  EXPECT_EQ(loaded.tokenizer->piece(20), "▁hi");
}

TEST_F(CanaryDownloadTest, ManagersLoadWithTheirPrompts) {
  const auto english = CanaryManager::load(CanaryPrecision::fp16, {}, models());
  EXPECT_EQ(english->prompt(),
            std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(),
                                      CanaryConfig::promptEnTranscribePnc.end()));
  const auto german = CanaryManager::load(CanaryPrecision::fp16, CanaryLanguage::german,
                                          CanaryLanguage::english, false, {}, models());
  EXPECT_EQ(german->prompt(), (std::vector<std::int32_t>{16053, 7, 4, 16, 78, 64, 6, 9, 11, 13}));
  // A refused pair is reported once the models are in place.
  fs::remove_all(CanaryModels::modelFolder(models()));
  // The folder was just removed, so the models found after the throw can only come from this call:
  // the language pair is checked after the download.
  EXPECT_THROW(CanaryManager::load(CanaryPrecision::fp16, CanaryLanguage::french,
                                   CanaryLanguage::german, true, {}, models()),
               ASRError);
  EXPECT_TRUE(
      CanaryModels::modelsExist(CanaryModels::modelFolder(models()), CanaryPrecision::fp16));
}

TEST(CanaryModelsFolderTest, DefaultFolderIsUnderTheUsersDataFolder) {
  TempDir data;
  const char* previous = std::getenv("XDG_DATA_HOME");
  // setenv may invalidate the memory getenv pointed to, so the value is copied first. Afterwards
  // the pointer is only tested for null, which tells an unset variable from an empty one.
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  // This has to stay an EXPECT: an ASSERT would return on failure and skip the restore below,
  // leaving later tests with a deleted data folder.
  EXPECT_EQ(CanaryModels::modelFolder(), data.path() / "DrovanAudio" / "Models" / "canary-1b-v2");
  if (previous) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace drovan
