/*
 * Checks the value types around the Orvessa models: voices, versions, variants and errors. Tables
 * put a raw string or enum value beside what the conversion must give, so a new voice or
 * repository folder needs a new row, not new code. Lookups by raw string return an optional, which
 * is empty when the text matches nothing. The error table pins whole sentences, so a change of
 * wording in the error type has to be made here as well.
 */
#include <gtest/gtest.h>

#include "TTS/Orvessa/OrvessaConstants.h"
#include "TTS/Orvessa/OrvessaError.h"

namespace drovan {
namespace orvessa_types_test {

TEST(OrvessaTypesTest, VoicesVersionsAndVariants) {
  const struct {
    const char* raw;
    OrvessaVoice::Value voice;
    int speaker;
    bool british;
  } voices[] = {{"af_heart", OrvessaVoice::afHeart, 0, false},
                {"bf_isabella", OrvessaVoice::bfIsabella, 1, true},
                {"am_puck", OrvessaVoice::amPuck, 2, false},
                {"bm_fable", OrvessaVoice::bmFable, 3, true}};
  // The label goes into the assertion because a failed lookup ends the test before the
  // dereferences below it.
  for (const auto& c : voices) {
    const auto voice = OrvessaVoice::fromRawValue(c.raw);
    ASSERT_TRUE(voice) << c.raw;
    EXPECT_EQ(voice->value(), c.voice);
    EXPECT_EQ(voice->rawValue(), c.raw);
    EXPECT_EQ(voice->speakerId(), c.speaker);
    EXPECT_EQ(voice->isBritish(), c.british);
  }
  // Matching is exact: wrong case, empty text, a trailing space and a bare prefix are each refused
  // instead of being trimmed or completed.
  for (const char* raw : {"BF_ISABELLA", "", "af_heart ", "bf"})
    EXPECT_FALSE(OrvessaVoice::fromRawValue(raw)) << raw;

  // The comparison covers order as well as content; for v12 the list runs in speaker id order, 0
  // to 3.
  EXPECT_EQ(OrvessaVersion(OrvessaVersion::v10).voices(),
            std::vector<OrvessaVoice>{OrvessaVoice::afHeart});
  EXPECT_EQ(OrvessaVersion(OrvessaVersion::v12).voices(),
            (std::vector<OrvessaVoice>{OrvessaVoice::afHeart, OrvessaVoice::bfIsabella,
                                       OrvessaVoice::amPuck, OrvessaVoice::bmFable}));
  EXPECT_EQ(OrvessaVersion::fromRawValue("1.2")->rawValue(), "1.2");
  EXPECT_FALSE(OrvessaVersion::fromRawValue("1.1"));
  EXPECT_FALSE(OrvessaVariant::fromRawValue("INT8"));

  const struct {
    OrvessaVersion::Value version;
    OrvessaVariant::Value variant;
    const char* folder;
  } repos[] = {{OrvessaVersion::v10, OrvessaVariant::int8, "orvessa-8m-coreml/int8"},
               {OrvessaVersion::v10, OrvessaVariant::fp32, "orvessa-8m-coreml/fp32"},
               {OrvessaVersion::v12, OrvessaVariant::int8, "orvessa-8m-coreml/v1.2/int8"},
               {OrvessaVersion::v12, OrvessaVariant::fp32, "orvessa-8m-coreml/v1.2/fp32"}};
  // Version 1.0 adds no path segment, while 1.2 puts "v1.2/" before the variant, so the two
  // versions never share a folder.
  for (const auto& c : repos) {
    const OrvessaVariant variant(c.variant);
    EXPECT_EQ(variant.repo(c.version).folderName(), c.folder);
    EXPECT_EQ(variant.subdirectory(), variant.rawValue());
  }
  // Without a version argument the repository is the 1.0 one, which has no version segment.
  EXPECT_EQ(OrvessaVariant(OrvessaVariant::fp32).repo().folderName(), "orvessa-8m-coreml/fp32");
}

TEST(OrvessaTypesTest, ErrorDescriptions) {
  const struct {
    OrvessaError error;
    const char* description;
  } cases[] = {
      {OrvessaError::downloadFailed("offline"), "Orvessa model download failed: offline"},
      {OrvessaError::modelFileNotFound("OrvessaText.mlmodelc"),
       "Orvessa model file not found: OrvessaText.mlmodelc"},
      {OrvessaError::corruptedModel("OrvessaAcoustic.mlmodelc", "bad program"),
       "Orvessa model OrvessaAcoustic.mlmodelc failed to load: bad program"},
      {OrvessaError::unsupportedComputeUnits("all"),
       "Orvessa does not support compute units all: the LSTMs abort on the GPU. Use .cpuOnly or "
       ".cpuAndNeuralEngine."},
      {OrvessaError::inputProcessingFailed("no speakable phonemes in input"),
       "Orvessa input processing failed: no speakable phonemes in input"},
      {OrvessaError::unsupportedVoice("bm_fable", "1.0"),
       "Orvessa 1.0 has no voice bm_fable; v1.2 has af_heart, bf_isabella, am_puck and "
       "bm_fable."},
      {OrvessaError::durationOverflow(4123, 4000),
       "Predicted duration 4123 frames exceeds the model limit (4000); shorten the input."},
      {OrvessaError::predictionFailed("missing output 'd'"),
       "Orvessa CoreML prediction failed: missing output 'd'"},
      {OrvessaError::notInitialized(),
       "Orvessa backend is not initialized; call initialize() first."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.description);
  // The predicted frame count stays readable as a number, so a caller need not parse it out of the
  // message.
  EXPECT_EQ(OrvessaError::durationOverflow(4123, 4000).frames(), 4123);
}

}  // namespace orvessa_types_test
}  // namespace drovan
