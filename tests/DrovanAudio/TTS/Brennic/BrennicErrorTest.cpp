/*
 * Checks the wording and kind of Brennic errors and the fixed data of the model variants. Both
 * tests walk a table of literals, and the messages streamed after some checks name the row that
 * failed. Error texts are compared character for character, so rewording a message means changing
 * its row here too.
 */
#include <gtest/gtest.h>

#include "TTS/Brennic/BrennicConstants.h"
#include "TTS/Brennic/BrennicError.h"

namespace drovan {
namespace {

TEST(BrennicErrorTest, DescriptionsOfEveryCase) {
  const struct {
    BrennicError error;
    BrennicError::Kind kind;
    const char* text;
  } cases[] = {
      {BrennicError::downloadFailed("offline"), BrennicError::Kind::downloadFailed,
       "Brennic model download failed: offline"},
      {BrennicError::modelFileNotFound("encoder.mlmodelc"), BrennicError::Kind::modelFileNotFound,
       "Brennic model file not found: encoder.mlmodelc"},
      {BrennicError::corruptedModel("encoder.mlmodelc", "bad spec"),
       BrennicError::Kind::corruptedModel,
       "Brennic model encoder.mlmodelc failed to load: bad spec"},
      {BrennicError::phonemizationFailed("no lexicon"), BrennicError::Kind::phonemizationFailed,
       "Brennic phonemization failed: no lexicon"},
      {BrennicError::inputProcessingFailed("speed 0"), BrennicError::Kind::inputProcessingFailed,
       "Brennic input processing failed: speed 0"},
      {BrennicError::durationOverflow(2049, 2048), BrennicError::Kind::durationOverflow,
       "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input "
       "chunk."},
      {BrennicError::predictionFailed("no output"), BrennicError::Kind::predictionFailed,
       "Brennic CoreML prediction failed: no output"},
      {BrennicError::notInitialized(), BrennicError::Kind::notInitialized,
       "Brennic backend is not initialized; call initialize() first."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(c.error.errorCase(), c.kind) << c.text;
  }
}

TEST(BrennicVariantTest, RawValuesChannelsAndRepositories) {
  const struct {
    const char* raw;
    BrennicVariant::Value value;
    int channels;
    Repo repo;
  } cases[] = {{"micro", BrennicVariant::micro, 192, Repo::brennicMicro},
               {"nano", BrennicVariant::nano, 128, Repo::brennicNano}};
  for (const auto& c : cases) {
    const auto variant = BrennicVariant::fromRawValue(c.raw);
    // Asserted rather than expected, because the checks below dereference the optional and must
    // not run when it is empty.
    ASSERT_TRUE(variant.has_value()) << c.raw;
    EXPECT_EQ(variant->value(), c.value);
    EXPECT_EQ(variant->rawValue(), c.raw);
    // The raw value doubles as the folder name, so renaming a variant also changes where its files
    // are looked for.
    EXPECT_EQ(variant->subdirectory(), c.raw);
    EXPECT_EQ(BrennicConstants::interChannels(*variant), c.channels);
    EXPECT_TRUE(variant->repo() == c.repo) << c.raw;
  }
  // Lookup is an exact match: a capital letter, an empty name, a trailing space or an unknown name
  // gives no variant instead of a default.
  for (const char* raw : {"Micro", "", "nano ", "pico"}) {
    EXPECT_FALSE(BrennicVariant::fromRawValue(raw).has_value()) << raw;
  }
  EXPECT_EQ(BrennicVariant::allCases[0], BrennicVariant::micro);
  // Ties two constants together: raising the frame limit without the last bucket, or the reverse,
  // fails here.
  EXPECT_EQ(BrennicConstants::frameBuckets.back(), BrennicConstants::maxFrames);
}

}  // namespace
}  // namespace drovan
