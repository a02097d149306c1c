/*
 * Checks that Nemotron streaming metadata falls back to default values where a key is absent or
 * mistyped, and is refused where a number would give arrays an unusable size. The fixture turns a
 * JSON text into a real metadata.json, so the tests go through the file reading as well as the
 * parsing. The last test runs the mel extractor alone and fixes its frame count, its memory layout
 * and its value for silence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ASR/Streaming/Nemotron/NemotronChunkSize.h"
#include "ASR/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "ASR/Streaming/NemotronMelExtractor.h"
#include "ASR/Types/ASRError.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

class NemotronStreamingConfigTest : public ::testing::Test {
 protected:
  // Every call overwrites the same metadata.json. The temporary stream is destroyed at the end of
  // its statement, which closes the file before the config reader opens it.
  NemotronStreamingConfig read(const std::string& json) {
    const auto path = dir_.path() / "metadata.json";
    std::ofstream(path, std::ios::binary) << json;
    return NemotronStreamingConfig::read(path);
  }
  foundation::TemporaryDirectory dir_;
};

TEST_F(NemotronStreamingConfigTest, ChunkSizesAndDefaults) {
  EXPECT_EQ(nemotronChunkSize(1120), NemotronChunkSize::ms1120);
  EXPECT_EQ(nemotronChunkSize(1000), std::nullopt);
  EXPECT_EQ(allNemotronChunkSizes[0], NemotronChunkSize::ms2240);
  EXPECT_EQ(allNemotronChunkSizes[2], NemotronChunkSize::ms560);
  EXPECT_EQ(subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
  EXPECT_EQ(repo(NemotronChunkSize::ms560), Repo::nemotronStreaming560);
  EXPECT_EQ(repo(NemotronChunkSize::ms2240).folderName(), "nemotron-streaming/2240ms");

  // A default-constructed config describes the 2240 ms build: 2240 ms at 16 samples per ms is
  // 35840 samples, and 224 chunk frames plus 9 cached ones make 233.
  const NemotronStreamingConfig defaults;
  EXPECT_EQ(defaults.chunkSamples(), 35840);
  EXPECT_EQ(defaults.chunkMelFrames, 224);
  EXPECT_EQ(defaults.totalMelFrames, 233);
  EXPECT_NO_THROW(defaults.validate());
}

TEST_F(NemotronStreamingConfigTest, MissingAndMistypedKeysFallBack) {
  // An empty object gives the 1120 ms values, not the default-constructed ones: 112 chunk frames
  // instead of 224, and 112 + 9 = 121 in total.
  const auto empty = read("{}");
  EXPECT_EQ(empty.sampleRate, 16000);
  EXPECT_EQ(empty.melFeatures, 128);
  EXPECT_EQ(empty.chunkMelFrames, 112);
  EXPECT_EQ(empty.chunkMs, 1120);
  EXPECT_EQ(empty.preEncodeCache, 9);
  EXPECT_EQ(empty.totalMelFrames, 121);
  EXPECT_EQ(empty.vocabSize, 1024);
  EXPECT_EQ(empty.blankIdx, 1024);
  EXPECT_EQ(empty.encoderDim, 1024);
  EXPECT_EQ(empty.decoderHidden, 640);
  EXPECT_EQ(empty.decoderLayers, 2);
  EXPECT_EQ(empty.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
  EXPECT_EQ(empty.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));

  const auto small = read(R"({"chunk_mel_frames": 56, "chunk_ms": 560, "total_mel_frames": 65,
                              "extra": [1]})");
  EXPECT_EQ(small.chunkMelFrames, 56);
  EXPECT_EQ(small.chunkMs, 560);
  EXPECT_EQ(small.totalMelFrames, 65);
  EXPECT_EQ(small.chunkSamples(), 8960);
  EXPECT_EQ(small.blankIdx, 1024);

  // Text, a fraction and null are treated like a missing key: the result is the fallback 112, not
  // 224 or a rounded 1, and nothing is thrown.
  EXPECT_EQ(read(R"({"chunk_mel_frames": "224"})").chunkMelFrames, 112);
  EXPECT_EQ(read(R"({"chunk_mel_frames": 1.5})").chunkMelFrames, 112);
  EXPECT_EQ(read(R"({"chunk_mel_frames": null})").chunkMelFrames, 112);
  EXPECT_EQ(read(R"({"cache_time_shape": [1, 24, 1024, "8"]})").cacheTimeShape,
            (std::vector<std::int64_t>{1, 24, 1024, 8}));
  EXPECT_EQ(read(R"({"cache_time_shape": [2, 3]})").cacheTimeShape,
            (std::vector<std::int64_t>{2, 3}));
}

TEST_F(NemotronStreamingConfigTest, RefusesMetadataThatWouldMisSizeArrays) {
  try {
    read("[1, 2]");
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Invalid metadata.json format");
  }
  EXPECT_ANY_THROW(read("{not json"));

  // The first row is refused against the fallback total: a cache of 121 out of 121 frames leaves
  // no room for new ones. Width matters too: 4294967296 is 2^32 and would become 0 in a 32-bit
  // integer. The sizes in the last two rows multiply to 2^48 and 2^40 elements.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"pre_encode_cache": 121})", "pre_encode_cache"},
      {R"({"pre_encode_cache": 500, "total_mel_frames": 233})", "pre_encode_cache"},
      {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
      {R"({"total_mel_frames": 0})", "total_mel_frames"},
      {R"({"mel_features": -128})", "mel_features"},
      {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
      {R"({"chunk_mel_frames": 4611686018427387904})", "chunk_mel_frames"},
      {R"({"chunk_mel_frames": 65537})", "chunk_mel_frames"},
      {R"({"blank_idx": 4294967296})", "blank_idx"},
      {R"({"blank_idx": -1})", "blank_idx"},
      {R"({"decoder_hidden": 0})", "decoder_hidden"},
      {R"({"decoder_layers": -2})", "decoder_layers"},
      {R"({"encoder_dim": 0})", "encoder_dim"},
      {R"({"cache_channel_shape": [1, 0, 70, 1024]})", "cache_channel_shape"},
      {R"({"cache_time_shape": []})", "cache_time_shape"},
      {R"({"cache_time_shape": [65536, 65536, 65536]})", "cache_time_shape"},
      {R"({"mel_features": 1048576, "total_mel_frames": 1048576})", "total_mel_frames"},
  };
  for (const auto& [json, key] : cases) {
    try {
      read(json);
      ADD_FAILURE() << json;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed) << json;
      EXPECT_NE(e.message().find("\"" + key + "\""), std::string::npos)
          << json << ": " << e.message();
    }
  }
}

TEST(NemotronMelExtractorTest, FrameCountsLayoutAndSilence) {
  const NemotronMelExtractor extractor(128);
  // Both counts fit one frame per 160 samples plus one: 35840 / 160 + 1 = 225 and 17920 / 160 + 1
  // = 113.
  const std::vector<std::pair<std::size_t, std::int64_t>> counts = {{35840, 225}, {17920, 113}};
  for (const auto& [samples, frames] : counts) {
    const auto mel = extractor.extract(std::vector<float>(samples, 0.0f));
    EXPECT_EQ(mel->shape(), (std::vector<std::int64_t>{1, 128, frames}));
    EXPECT_EQ(mel->dataType(), coreml::MLMultiArrayDataType::float32);
    const auto values = mel->toFloats();
    for (float v : values) ASSERT_NEAR(v, -16.635532f, 1e-5f);
  }

  // Mel-major: a tone starting half-way lights the later frames only, in every band row.
  std::vector<float> tone(3200, 0.0f);
  for (std::size_t i = 1600; i < tone.size(); ++i) tone[i] = std::sin(0.3f * i);
  const auto mel = extractor.extract(tone);
  const std::int64_t frames = mel->shape()[2];
  ASSERT_EQ(frames, 21);
  const auto values = mel->toFloats();
  const std::int64_t band = 10;
  // Row 10 starts at 10 * 21 = 210, so these lines read frame 0, before the tone, and frame 19 at
  // index 229, well inside it. With frames stored one after another instead, both indices would
  // fall in frame 1.
  EXPECT_NEAR(values[band * frames + 0], -16.635532f, 1e-3f);
  EXPECT_GT(values[band * frames + frames - 2], -10.0f);
}

}  // namespace
}  // namespace drovan
