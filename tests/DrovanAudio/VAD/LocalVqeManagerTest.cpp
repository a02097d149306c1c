#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "VAD/LocalVqe/LocalVqeManager.h"
#include "VadTestModels.h"
#include "audio/TestAudio.h"
#include "coreml/MLModel.h"
#include "mlmodel/MilWriter.h"

namespace {

namespace fs = std::filesystem;
using drovan::LocalVqeChunk;
using drovan::LocalVqeConfig;
using drovan::LocalVqeError;
using drovan::LocalVqeManager;
using drovan::LocalVqeVariant;

// The process id in the folder name keeps test processes running at the same time apart. The
// folder is made and removed around each test, so no model carries over to the next.
class LocalVqeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vqe-manager-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Runs both raw buffers and bad lengths through every chunk size in the catalogue.
TEST_F(LocalVqeManagerTest, BatchProcessingKeepsEverySample) {
  for (auto chunk : drovan::allLocalVqeChunks) {
    LocalVqeConfig config(LocalVqeVariant::v12, chunk, coreml::MLComputeUnits::cpuOnly);
    // The model's input size must match the chunk, since the stream compares the two.
    vadtest::writeDelayEnhancer(
        dir_ / drovan::ModelNames::LocalVQE::modelFile(config.variant, chunk),
        drovan::samplesPerCall(chunk));
    LocalVqeManager manager(config, dir_);
    ASSERT_TRUE(manager.isAvailable());
    // 16000 is not a multiple of 256 or 4096, so the last call is only partly filled and its
    // samples would be lost without a final flush. The ramp holds whole numbers that a float
    // stores exactly, so a lost or shifted sample shows up.
    std::vector<float> mic(16000);
    std::iota(mic.begin(), mic.end(), 0.0f);
    EXPECT_EQ(manager.process(mic), mic);
    EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
    try {
      manager.process(std::vector<float>(1000), std::vector<float>(999));
      ADD_FAILURE();
    } catch (const LocalVqeError& e) {
      EXPECT_EQ(e.description(), "LocalVQE mic (1000) and reference (999) sample counts differ");
    }
    auto stream = manager.makeStream();
    EXPECT_EQ(stream->samplesPerCall(), drovan::samplesPerCall(chunk));
  }
}

// Separates the failures found while constructing a manager from those found only when a stream is
// made.
TEST_F(LocalVqeManagerTest, ModelsAreCheckedWhenUsed) {
  const auto& config = LocalVqeConfig::defaultConfig();
  EXPECT_EQ(config.variant, LocalVqeVariant::v13);
  EXPECT_EQ(config.chunk, LocalVqeChunk::batch256ms);
  EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(drovan::ModelNames::LocalVQE::modelFile(config.variant, config.chunk),
            "localvqe-v1.3-4.8M-256ms.mlmodelc");
  EXPECT_EQ(drovan::ModelNames::LocalVQE::variantKey(config.variant, config.chunk), "v1.3-256ms");
  EXPECT_FALSE(drovan::localVqeVariantFromRawValue("v1.4"));
  EXPECT_FALSE(drovan::localVqeChunkFromRawValue("32ms"));
  EXPECT_EQ(drovan::localVqeChunkFromRawValue("16ms"), LocalVqeChunk::realtime16ms);

  try {
    LocalVqeManager manager(config, dir_);
    ADD_FAILURE();
  } catch (const LocalVqeError& e) {
    const std::string prefix =
        "Failed to load LocalVQE model: " + (dir_ / "localvqe-v1.3-4.8M-256ms.mlmodelc").string();
    // Only the start of the message is compared, because the text after the path comes from the
    // loader. rfind with position 0 tests for a prefix.
    EXPECT_EQ(e.description().rfind(prefix, 0), 0u) << e.description();
  }

  // A valid model with the wrong input name: it loads, and the manager reports itself available,
  // because the inputs are not looked at until a stream is needed.
  mlmodel::MilWriter w;
  auto x = w.input("audio", mlmodel::DataType::float32, {1, 4096});
  w.output("enhanced", x);
  w.write(dir_ / "other.mlmodelc");
  LocalVqeManager manager(config, coreml::MLModel::load(dir_ / "other.mlmodelc"));
  EXPECT_TRUE(manager.isAvailable());
  // Both entry points must report the same error, and the first failure must not change the
  // second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) {
        manager.makeStream();
      } else {
        manager.process(std::vector<float>(10));
      }
      ADD_FAILURE();
    } catch (const LocalVqeError& e) {
      EXPECT_EQ(e.description(), "Failed to load LocalVQE model: model lacks 'mic'/'ref' inputs");
    }
  }
  // A null model is accepted on construction and shows up as unavailable; asking for a stream then
  // throws instead of dereferencing it.
  LocalVqeManager empty(config, std::shared_ptr<coreml::MLModel>());
  EXPECT_FALSE(empty.isAvailable());
  EXPECT_THROW(empty.makeStream(), LocalVqeError);
}

// File input must give the same samples as a buffer, and a reference of another length is accepted
// here, although the buffer call refuses one.
TEST_F(LocalVqeManagerTest, FilesAreConvertedAndTheReferenceAligned) {
  LocalVqeConfig config(LocalVqeVariant::v13, LocalVqeChunk::batch256ms,
                        coreml::MLComputeUnits::cpuOnly);
  vadtest::writeDelayEnhancer(
      dir_ / drovan::ModelNames::LocalVQE::modelFile(config.variant, config.chunk), 4096);
  LocalVqeManager manager(config, dir_);
  // 10000 samples are two full calls of 4096 and a rest of 1808. The values run from -0.25 to
  // 0.2475, inside the normal audio range.
  std::vector<float> mic(10000);
  for (std::size_t i = 0; i < mic.size(); ++i)
    mic[i] = static_cast<float>(i % 200) / 400.0f - 0.25f;
  test_support::audio::writeWavFloat(dir_ / "mic.wav", mic, 16000);
  // One reference is shorter than the microphone file and one longer; in both cases the output
  // must keep the microphone's length.
  test_support::audio::writeWavFloat(dir_ / "short.wav", std::vector<float>(3000, 0.1f), 16000);
  test_support::audio::writeWavFloat(dir_ / "long.wav", std::vector<float>(20000, 0.1f), 16000);
  EXPECT_EQ(manager.process(dir_ / "mic.wav"), mic);
  EXPECT_EQ(manager.process(dir_ / "mic.wav", dir_ / "short.wav"), mic);
  EXPECT_EQ(manager.process(dir_ / "mic.wav", dir_ / "long.wav"), mic);
  EXPECT_THROW(manager.process(dir_ / "missing.wav"), platform::Error);
}

}  // namespace

namespace {

// The voice-activity area's configurations that a manager takes: a value outside the
// catalogue is named with its number before any file is looked for.
TEST_F(LocalVqeManagerTest, ConfigurationsAreCheckedAndDescribed) {
  EXPECT_EQ(LocalVqeConfig::defaultConfig().description(),
            "variant=v1.3 chunk=256ms computeUnits=cpuOnly");
  EXPECT_NO_THROW(LocalVqeConfig::defaultConfig().validate());
  // Each row has exactly one bad field, so the message can only come from that field's check.
  const struct {
    LocalVqeConfig config;
    std::string message;
  } cases[] = {
      {{static_cast<LocalVqeVariant>(7), LocalVqeChunk::batch256ms,
        coreml::MLComputeUnits::cpuOnly},
       "variant must be v1.3 or v1.2 (got 7)"},
      {{LocalVqeVariant::v12, static_cast<LocalVqeChunk>(-1), coreml::MLComputeUnits::cpuOnly},
       "chunk must be 16ms or 256ms (got -1)"},
  };
  for (const auto& c : cases) {
    try {
      // The folder holds no model, so a lookup made before validation would produce a message
      // about the path instead.
      LocalVqeManager manager(c.config, dir_);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const LocalVqeError& error) {
      EXPECT_EQ(error.description(),
                "Failed to load LocalVQE model: Invalid configuration: " + c.message);
    }
  }
}

}  // namespace
