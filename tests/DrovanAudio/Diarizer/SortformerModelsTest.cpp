/*
 * Loads Sortformer model bundles and checks what surrounds the inference call: input buffers,
 * output names and types, metadata, the choice of compute units and the download cache. The
 * fixture writes a bundle with the requested options and loads it on the CPU, then runLayout()
 * feeds it known cache, FIFO and chunk frames so that output positions can be told apart. Some
 * tests change settings shared by the whole process, such as the reported system version,
 * environment variables or offline mode, and these must be put back before another test runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerModels.h"
#include "LogLines.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelHub.h"
#include "SortformerTestModels.h"
#include "foundation/TemporaryDirectory.h"
#include "host/HostInfo.h"
#include "hub/LoopbackHub.h"

namespace sortformer_models_test {
namespace {

namespace fs = std::filesystem;
using drovan::SortformerConfig;
using drovan::SortformerError;
using drovan::SortformerModels;
using sortformertest::StreamingModelOptions;

constexpr std::int64_t kDims = 512;

// Sets (or unsets, with null) an environment variable for the object's lifetime.
class SortformerScopedEnv {
 public:
  // Copies the old value before changing it, since the pointer from getenv() may not survive a
  // later setenv(). The name is kept as a bare pointer and must outlive the object; string
  // literals do.
  SortformerScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // The optional keeps a variable that was unset apart from one that was set but empty, so each is
  // restored as it was.
  ~SortformerScopedEnv() { previous_ ? ::setenv(name_, previous_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

class SortformerModelsTest : public ::testing::Test {
 protected:
  // Drops the version override even when a test fails halfway; otherwise later tests would still
  // see the old system.
  void TearDown() override { host::HostInfo::setOperatingSystemVersion(std::nullopt); }
  SortformerModels loaded(const StreamingModelOptions& options = {},
                          const SortformerConfig& config = SortformerConfig::defaultConfig()) {
    // The counter gives each bundle its own folder, m1, m2 and so on, so a test can load several
    // models without one overwriting another.
    const fs::path folder = temp.path() / ("m" + std::to_string(++count_) + ".mlmodelc");
    sortformertest::writeStreamingModel(folder, options);
    return SortformerModels::load(config, folder, coreml::MLComputeUnits::cpuOnly);
  }
  foundation::TemporaryDirectory temp;

 private:
  int count_ = 0;
};

// Two cache frames with speaker 0's level, one FIFO frame with speaker 1's, and a silent
// chunk: the output lists the valid cache frames, the FIFO frame, then the chunk's frames.
SortformerModels::MainModelOutput runLayout(const SortformerModels& models,
                                            std::int64_t chunkFrames = 112,
                                            std::int64_t chunkLength = 112) {
  // -16 is the silent level and 5 the loud one. The position within a frame picks the speaker:
  // index 0 and kDims are speaker 0 in cache frames 0 and 1, and index 1 of the FIFO frame is
  // speaker 1.
  std::vector<float> cache(2 * kDims, -16.0f), fifo(kDims, -16.0f);
  cache[0] = cache[kDims] = 5.0f;
  fifo[1] = 5.0f;
  const std::vector<float> chunk(static_cast<std::size_t>(chunkFrames * 128), -16.0f);
  return models.runMainModel(chunk, chunkLength, cache, 2, fifo, 1);
}

TEST_F(SortformerModelsTest, RunsWithPreferredOrFallbackNamesAndFloat16Embeddings) {
  StreamingModelOptions fallback;
  fallback.fallbackNames = true;
  StreamingModelOptions half;
  half.float16Embeddings = true;
  for (const auto& options : {StreamingModelOptions{}, fallback, half}) {
    const auto models = loaded(options);
    const auto out = runLayout(models);
    EXPECT_EQ(out.chunkLength, 14);
    ASSERT_EQ(out.chunkEmbeddings.size(), std::size_t(14 * kDims));
    EXPECT_NEAR(out.chunkEmbeddings[0], -16.0f, 0.1f);
    // 2 cache frames, 1 FIFO frame and 14 chunk frames, with 4 probabilities per frame. Value f ×
    // 4 + s belongs to frame f and speaker s, so index 9 is frame 2, speaker 1. The output may be
    // longer than this, hence the lower bound.
    ASSERT_GE(out.predictions.size(), std::size_t((3 + 14) * 4));
    EXPECT_GT(out.predictions[0], 0.99f);  // cache frame 0, speaker 0
    EXPECT_GT(out.predictions[4], 0.99f);  // cache frame 1, speaker 0
    EXPECT_GT(out.predictions[9], 0.99f);  // FIFO frame, speaker 1
    EXPECT_LT(out.predictions[8], 0.01f);  // ... and not speaker 0
    for (int f = 3; f < 17; ++f) EXPECT_LT(out.predictions[f * 4], 0.01f) << f;
  }
  // Before the release that reads float16 outputs, such a model has no usable embeddings.
  host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{14, 6, 0});
  try {
    // The model is loaded after the version was overridden, so both loading and running see the
    // older system.
    runLayout(loaded(half));
    FAIL() << "float16 embeddings were read";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.description(), "Inference failed: Missing chunk_pre_encoder_embs_out");
  }
}

TEST_F(SortformerModelsTest, InputsAreCutOrZeroPaddedToTheirBuffers) {
  const auto models = loaded();
  // Half a chunk given as a whole one: the rest of the buffer is zeros, which the stand-in
  // hears as loud.
  const auto half = runLayout(models, 56);
  EXPECT_EQ(half.chunkLength, 14);
  // The same 56 mel frames with their true length: 56 / 8 = 7 output frames instead of 14.
  EXPECT_EQ(runLayout(models, 56, 56).chunkLength, 7);
  // With a length of 112, output frames 0 to 6 cover the silent input and frame 7 is the first one
  // made of padding, so the level jumps between these two.
  EXPECT_LT(half.predictions[(3 + 6) * 4], 0.01f);
  EXPECT_GT(half.predictions[(3 + 7) * 4], 0.99f);
  // A full silent chunk afterwards: nothing of the earlier call is left in the buffer.
  const auto full = runLayout(models, 112);
  EXPECT_LT(full.predictions[(3 + 13) * 4], 0.01f);
  // A longer chunk is cut to the buffer.
  EXPECT_EQ(runLayout(models, 200).chunkEmbeddings.size(), std::size_t(14 * kDims));
}

TEST_F(SortformerModelsTest, EmbeddedConfigurationFromCreatorMetadata) {
  // A bundle without metadata has no embedded configuration, and one missing key is enough to lose
  // it: the five values are taken together or not at all.
  EXPECT_FALSE(loaded().embeddedConfig());
  const std::map<std::string, std::string> complete{{"chunk_len", "+6"},
                                                    {"chunk_left_context", "1"},
                                                    {"chunk_right_context", "7"},
                                                    {"fifo_len", "40"},
                                                    {"spkcache_len", "188"}};
  StreamingModelOptions options;
  options.metadata = complete;
  EXPECT_EQ(loaded(options).embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
  options.metadata.erase("fifo_len");
  EXPECT_FALSE(loaded(options).embeddedConfig());
  options.metadata = complete;
  options.metadata["chunk_len"] = " 6";
  EXPECT_FALSE(loaded(options).embeddedConfig());

  struct Parse {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // One optional sign followed by digits is accepted, leading zeros included; spaces, a second
  // sign, a lone sign and a decimal point are not. One above INT64_MAX gives no value instead of
  // wrapping round.
  const Parse parses[] = {{"+6", 6},
                          {"-3", -3},
                          {"0042", 42},
                          {" 6", std::nullopt},
                          {"6 ", std::nullopt},
                          {"+-6", std::nullopt},
                          {"+", std::nullopt},
                          {"", std::nullopt},
                          {"9223372036854775807", INT64_MAX},
                          {"9223372036854775808", std::nullopt},
                          {"6.0", std::nullopt}};
  for (const auto& p : parses) EXPECT_EQ(drovan::parseDecimalInteger(p.text), p.value) << p.text;
}

TEST_F(SortformerModelsTest, ComputeUnitChoices) {
  using Units = coreml::MLComputeUnits;
  // auto makes a copy here, so changing the precision below does not touch the shared preset.
  auto highFp16 = SortformerConfig::highContextV2_1();
  auto highPalettized = highFp16;
  highPalettized.precision = SortformerConfig::ModelPrecision::palettized;
  const std::uint64_t gib = 1ull << 30;
  diarizertest::LogLines log;
  // Multiplied before dividing, so integer arithmetic keeps the fraction: 7.9 GiB falls just under
  // the limit, while exactly 8 GiB below is enough for all units.
  EXPECT_EQ(SortformerModels::recommendedComputeUnits(highFp16, gib * 79 / 10), Units::cpuOnly);
  const auto warnings = log.of("SortformerModels");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Loading large fp16 highContextV2_1 head on a 7.9GB device", 0), 0u);
  EXPECT_EQ(SortformerModels::recommendedComputeUnits(highFp16, gib * 8), Units::all);
  // Memory matters for the large fp16 model alone: its palettized form and the fast preset keep
  // all units even with 1 GiB.
  EXPECT_EQ(SortformerModels::recommendedComputeUnits(highPalettized, gib), Units::all);
  EXPECT_EQ(SortformerModels::recommendedComputeUnits(SortformerConfig::fastV2(), gib), Units::all);
  {
    // Lives in its own block, so the variable is restored before the case without CI begins.
    SortformerScopedEnv ci("CI", "1");
    EXPECT_EQ(SortformerModels::defaultConfiguration()->computeUnits, Units::cpuAndNeuralEngine);
  }
  // Removed explicitly, because the tests may themselves run where CI is set.
  SortformerScopedEnv ci("CI", nullptr);
  const auto configuration = SortformerModels::defaultConfiguration();
  EXPECT_EQ(configuration->computeUnits, Units::all);
  EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU);
}

TEST_F(SortformerModelsTest, HubLoadCachesTheVariantBundleAndThenWorksOffline) {
  auto config = SortformerConfig::defaultConfig();
  // Without a variant no bundle can be chosen, so this must fail on its own; the loopback hub is
  // not even started yet.
  config.modelVariant.reset();
  try {
    SortformerModels::loadFromHuggingFace(config, temp.path());
    FAIL() << "a custom configuration was downloaded";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.description(),
              "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }

  testsupport::LoopbackHub hub;
  // Has to name the bundle the preset asks for, fp16 precision included, or the hub would serve a
  // file that nobody requests.
  const std::string bundle = drovan::ModelNames::Sortformer::fileName(
      SortformerConfig::Variant::fastV2_1, SortformerConfig::ModelPrecision::fp16);
  sortformertest::writeStreamingModel(temp.path() / "hub" / bundle);
  hub.serveFolder("DrovanInference/diar-streaming-sortformer-coreml", temp.path() / "hub",
                  drovan::ModelHub::expectedRevision(drovan::Repo::sortformer));
  const fs::path models = temp.path() / "Models";
  const auto first = SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1(), models,
                                                           coreml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(fs::exists(models / "sortformer" / bundle / "model.mil"));
  EXPECT_EQ(runLayout(first).chunkLength, 14);
  // Taken after the first load. An unchanged value after the second one shows that the bundle came
  // from the local folder.
  const auto requests = hub.fileRequests();
  drovan::ModelHub::setOfflineMode(true);
  const auto again = SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1(), models,
                                                           coreml::MLComputeUnits::cpuOnly);
  // Switched back straight away because the setting is static and would otherwise carry over into
  // later loads.
  drovan::ModelHub::setOfflineMode(false);
  EXPECT_EQ(hub.fileRequests(), requests);
  EXPECT_TRUE(again.mainModel());
}

}  // namespace
}  // namespace sortformer_models_test
