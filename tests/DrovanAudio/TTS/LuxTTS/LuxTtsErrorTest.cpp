/*
 * Checks the message and kind that each LuxTtsError factory listed here produces, then the
 * arithmetic that ties the LuxTtsConstants values together. The texts are compared in full, so any
 * rewording has to be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "TTS/LuxTTS/LuxTtsConstants.h"
#include "TTS/LuxTTS/LuxTtsError.h"

namespace drovan {
namespace luxtts_error_test {

TEST(LuxTtsErrorTest, DescriptionsAreTheExactTexts) {
  const struct {
    LuxTtsError error;
    LuxTtsError::Kind kind;
    const char* description;
  } cases[] = {
      {LuxTtsError::downloadFailed("offline"), LuxTtsError::Kind::downloadFailed,
       "LuxTTS model download failed: offline"},
      {LuxTtsError::modelFileNotFound("gpu/TextEncoder.mlmodelc"),
       LuxTtsError::Kind::modelFileNotFound,
       "LuxTTS model file not found: gpu/TextEncoder.mlmodelc"},
      {LuxTtsError::corruptedModel("Vocoder282", "bad spec"), LuxTtsError::Kind::corruptedModel,
       "LuxTTS model Vocoder282 failed to load: bad spec"},
      {LuxTtsError::tokenizerFailed("x"), LuxTtsError::Kind::tokenizerFailed,
       "LuxTTS tokenizer failure: x"},
      {LuxTtsError::invalidPromptAudio("empty"), LuxTtsError::Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: empty"},
      {LuxTtsError::inputTooLong("300 tokens"), LuxTtsError::Kind::inputTooLong,
       "LuxTTS input exceeds the fixed CoreML shape bucket: 300 tokens"},
      {LuxTtsError::degenerateDuration(3, 5), LuxTtsError::Kind::degenerateDuration,
       "LuxTTS duration estimate is degenerate: features length 3 < token count 5 yields < 1 "
       "frame per token, which would collapse every frame onto the pad slot (prompt too short "
       "or too many tokens)"},
      {LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds"),
       LuxTtsError::Kind::inferenceFailed,
       "LuxTTS inference failed at TextEncoder: no token_embeds"},
      {LuxTtsError::notInitialized(), LuxTtsError::Kind::notInitialized,
       "LuxTTS is not initialized. Call initialize() first."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_EQ(c.error.errorCase(), c.kind) << c.description;
    // Both sides are C strings, so EXPECT_STREQ is needed to compare characters; EXPECT_EQ would
    // compare the pointers.
    EXPECT_STREQ(c.error.what(), c.description);
  }
  // A negative length must be printed as it is, and the token count is too large for 32 bits, so
  // narrowing it anywhere on the way would change the text or tokensCount().
  const auto degenerate = LuxTtsError::degenerateDuration(-1, 1234567890123LL);
  EXPECT_NE(degenerate.description().find("length -1 < token count 1234567890123 yields"),
            std::string::npos);
  EXPECT_EQ(degenerate.tokensCount(), 1234567890123LL);
}

TEST(LuxTtsErrorTest, ConstantsHoldTheModelContract) {
  EXPECT_EQ(LuxTtsConstants::vocoderBuckets.size(), 2u);
  EXPECT_EQ(LuxTtsConstants::vocoderBuckets.front(), 282);
  EXPECT_EQ(LuxTtsConstants::vocoderBuckets.back(), 555);
  EXPECT_EQ(LuxTtsConstants::maxPromptSamples,
            static_cast<int>(LuxTtsConstants::maxPromptSeconds * LuxTtsConstants::melSampleRate));
  // Cross-multiplied to stay in integers: a hop must last equally long at both sample rates, so an
  // output rate twice the mel rate needs a hop of twice the samples.
  EXPECT_EQ(LuxTtsConstants::hop48k * LuxTtsConstants::melSampleRate,
            LuxTtsConstants::hopLength * LuxTtsConstants::outputSampleRate);
  // Decibels are converted as a power ratio, dividing by 10 and not by 20: -20 dB would give 0.01.
  EXPECT_FLOAT_EQ(LuxTtsConstants::pauseFloorFactor,
                  static_cast<float>(std::pow(10.0, LuxTtsConstants::pauseFloorDb / 10.0)));
  // Puts the floor at about 1e-7, whose natural logarithm is -16.118; a floor above zero keeps the
  // logarithm finite.
  EXPECT_FLOAT_EQ(std::log(LuxTtsConstants::logMelFloor), -16.118095f);
}

}  // namespace luxtts_error_test
}  // namespace drovan
