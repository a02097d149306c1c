/*
 * Tests how VadManager cuts samples into 4096-sample chunks, runs them through a model and reads
 * the outputs back. Most tests write a model with chosen options into a scratch folder, load it
 * and hand it to a manager, so the expected numbers follow from the input alone. A constant chunk
 * scores its own value, and each run adds one to every hidden state value, which makes carried
 * state visible. The rest cover model outputs that don't fit, a manager without a model, and
 * loading from a cache folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/ModelHub.h"
#include "VAD/Silero/VadManager.h"
#include "VadTestModels.h"
#include "coreml/MLModel.h"

namespace {

namespace fs = std::filesystem;
using drovan::VadConfig;
using drovan::VadError;
using drovan::VadManager;

class VadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("vad-manager-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown may have left a folder of this
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<coreml::MLModel> model(const vadtest::SileroOptions& options = {}) {
    // The counter gives each model its own folder, so a test that builds several does not write
    // one over another.
    auto folder = dir_ / ("silero-" + std::to_string(counter_++) + ".mlmodelc");
    vadtest::writeSilero(folder, options);
    return coreml::MLModel::load(folder);
  }

  fs::path dir_;
  int counter_ = 0;
};

TEST_F(VadManagerTest, ChunksCarryStateAndContext) {
  VadManager manager(VadConfig::defaultConfig(), model());
  ASSERT_TRUE(manager.isAvailable());
  EXPECT_TRUE(manager.process(std::vector<float>{}).empty());

  // 8192 + 1 samples: three chunks, the last made of its one sample repeated.
  std::vector<float> samples(8193);
  // Each chunk has its own level: 0.25 in the first, 0.5 in the second, 0.75 for the lone last
  // sample. The next line then overwrites samples 4032 to 4095 with a ramp from 0 to 0.063, so
  // that the context handed to the second chunk can be told apart from everything else.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i < 4096 ? 0.25f : 0.5f;
  for (std::size_t i = 4096 - 64; i < 4096; ++i) samples[i] = 0.001f * static_cast<float>(i - 4032);
  samples.back() = 0.75f;
  auto results = manager.process(samples);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NEAR(results[2].probability, 0.75f, 1e-6);  // padded by repetition, not zeros
  EXPECT_NEAR(results[1].probability, 0.5f, 1e-6);
  for (int k = 0; k < 3; ++k) {
    // The hidden state counts the chunks: it is carried from one to the next.
    EXPECT_FLOAT_EQ(results[k].outputState.hiddenState[0], static_cast<float>(k + 1));
    EXPECT_EQ(results[k].outputState.hiddenState.size(), 128u);
  }
  // The model saw the first chunk's last 64 samples as the second chunk's context.
  const auto& cell = results[1].outputState.cellState;
  // The test model shows the context it was given in the first 64 cell state values, so element i
  // must equal sample 4032 + i of the input.
  for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(cell[i], 0.001f * static_cast<float>(i)) << i;
  // The next context is the last 64 samples after padding.
  EXPECT_EQ(results[2].outputState.context, std::vector<float>(64, 0.75f));
  EXPECT_EQ(results[0].isVoiceActive, false);
}

TEST_F(VadManagerTest, ThresholdIsInclusiveAndLongChunksAreCut) {
  // The threshold equals the score the first chunk will get, so voice is active only if the
  // comparison is greater than or equal.
  VadManager manager(VadConfig(0.5f, false, coreml::MLComputeUnits::cpuOnly), model());
  std::vector<float> samples(5000, 0.5f);
  // The tail differs from the first 4096 samples, so a score or context that took it in would no
  // longer be 0.5.
  for (std::size_t i = 4096; i < 5000; ++i) samples[i] = 0.0f;
  auto results = manager.process(std::span<const float>(samples).first(4096));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].isVoiceActive);
  // A streamed 5000-sample chunk is analysed on its first 4096 samples only.
  auto r = manager.processStreamingChunk(samples, VadManager::makeStreamState());
  EXPECT_NEAR(r.probability, 0.5f, 1e-6);
  EXPECT_EQ(r.state.modelState.context, std::vector<float>(64, 0.5f));
  // The position advances by the full length passed in, not by the 4096 samples analysed;
  // otherwise later event positions would drift from the caller's audio.
  EXPECT_EQ(r.state.processedSamples, 5000);
}

TEST_F(VadManagerTest, ShortStatesAreZeroFilled) {
  VadManager manager(VadConfig::defaultConfig(), model());
  drovan::VadStreamState state = VadManager::makeStreamState();
  // Two values where 128 are needed. The model adds one to each, giving 6 and 7, and the third
  // comes back as 0 + 1 = 1, which shows that the missing values were filled with zeros.
  state.modelState.hiddenState = {5.0f, 6.0f};
  auto r = manager.processStreamingChunk(std::vector<float>(4096, 0.0f), state);
  EXPECT_FLOAT_EQ(r.state.modelState.hiddenState[0], 6.0f);
  EXPECT_FLOAT_EQ(r.state.modelState.hiddenState[1], 7.0f);
  EXPECT_FLOAT_EQ(r.state.modelState.hiddenState[2], 1.0f);
}

TEST_F(VadManagerTest, OutputsAreFoundByContainmentAndChecked) {
  std::vector<float> chunk(4096, 0.5f);
  {
    vadtest::SileroOptions options;
    // The output name carries a suffix, so an exact name match would miss it.
    options.probabilityName = "vad_output_0";
    VadManager manager(VadConfig::defaultConfig(), model(options));
    EXPECT_NEAR(manager.process(chunk).at(0).probability, 0.5f, 1e-6);
  }
  {
    // An fp16 state output is converted value by value, not read as float32 bytes.
    vadtest::SileroOptions options;
    options.hiddenAsFloat16 = true;
    VadManager manager(VadConfig::defaultConfig(), model(options));
    auto results = manager.process(std::vector<float>(8192, 0.5f));
    // The last of the 128 values after two chunks: a conversion that stopped early, or state lost
    // between the chunks, would not give 2.
    EXPECT_FLOAT_EQ(results.at(1).outputState.hiddenState[127], 2.0f);
  }
  struct Case {
    vadtest::SileroOptions options;
    std::string description;
  };
  vadtest::SileroOptions noProbability;
  noProbability.probabilityName = "speech";
  vadtest::SileroOptions shortHidden;
  shortHidden.hiddenLength = 100;
  vadtest::SileroOptions noHidden;
  noHidden.hiddenName = "state_h";
  // The full text is compared, including the prefix that appears twice, so a change in how the
  // errors are wrapped shows up here.
  const Case cases[] = {
      {noProbability, "Model processing failed: Model processing failed: No VAD output"},
      {noHidden, "Model processing failed: Model processing failed: No new hidden state output"},
      {shortHidden,
       "Model processing failed: Model processing failed: New hidden state output holds fewer "
       "than 128 numbers"},
  };
  for (const auto& c : cases) {
    VadManager manager(VadConfig::defaultConfig(), model(c.options));
    try {
      manager.process(chunk);
      // Reached only if process did not throw. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "expected a failure: " << c.description;
    } catch (const VadError& e) {
      EXPECT_EQ(e.errorCase(), VadError::Case::modelProcessingFailed);
      EXPECT_EQ(e.description(), c.description);
    }
  }
}

TEST_F(VadManagerTest, ErrorsAndConfiguration) {
  // A null model is accepted at construction; the error comes only when audio has to be processed.
  VadManager manager(VadConfig::defaultConfig(), std::shared_ptr<coreml::MLModel>());
  EXPECT_FALSE(manager.isAvailable());
  try {
    manager.process(std::vector<float>(10, 0.0f));
    ADD_FAILURE();
  } catch (const VadError& e) {
    EXPECT_EQ(e.description(), "VAD system not initialized");
  }
  EXPECT_EQ(VadError::modelLoadingFailed().description(), "Failed to load VAD model");
  EXPECT_FLOAT_EQ(manager.currentConfig().defaultThreshold, 0.85f);
  EXPECT_EQ(manager.config().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(manager.config().debugMode);
}

TEST_F(VadManagerTest, LoadsFromTheHubLayoutOfAFolder) {
  // <folder>/Models/silero-vad/<model file>, found locally with downloads blocked.
  const auto cache = dir_ / "Models" / "silero-vad";
  vadtest::writeSilero(cache / drovan::ModelNames::VAD::sileroVadFile);
  std::ofstream(cache / drovan::ModelHub::revisionMarkerName)
      << drovan::ModelHub::expectedRevision(drovan::Repo::vad);
  const bool wasOffline = drovan::ModelHub::offlineMode();
  drovan::ModelHub::setOfflineMode(true);
  // Offline mode is set through static calls and outlives the manager. The destructor puts the old
  // value back on every way out of the test, including an exception.
  struct Restore {
    bool offline;
    ~Restore() { drovan::ModelHub::setOfflineMode(offline); }
  } restore{wasOffline};
  VadManager manager(VadConfig::defaultConfig(), dir_);
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_NEAR(manager.process(std::vector<float>(4096, 0.25f)).at(0).probability, 0.25f, 1e-6);
  // Nothing at the expected place: the hub's error reaches the caller unchanged.
  EXPECT_THROW(VadManager(VadConfig::defaultConfig(), dir_ / "elsewhere"), drovan::DownloadError);
}

}  // namespace
