/*
 * Pins down the values and lookups that CanaryConfig supplies, without loading a model. Two
 * languages and the pnc flag go into makePrompt, and the token vector that comes back is compared
 * whole and then classified by isTranslationPrompt. Language and precision strings go through
 * their lookups in both directions, and the preset for splitting at pauses is compared field by
 * field. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ASR/Canary/CanaryConfig.h"
#include "ASR/Types/ASRError.h"

namespace drovan {
namespace {

struct PromptCase {
  CanaryLanguage source, target;
  bool pnc;
  std::vector<std::int32_t> prompt;
};

TEST(CanaryConfigTest, PromptsOfTrainedTasks) {
  // Between the rows three positions change: index 4 holds the source token, index 5 the target
  // token, and index 6 is 5 with pnc and 6 without. English to Ukrainian with pnc gives 64, 192,
  // 5, and the reverse direction swaps the first two.
  const std::vector<PromptCase> cases = {
      {CanaryLanguage::english,
       CanaryLanguage::english,
       true,
       {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()}},
      {CanaryLanguage::german,
       CanaryLanguage::german,
       false,
       {16053, 7, 4, 16, 78, 78, 6, 9, 11, 13}},
      {CanaryLanguage::english,
       CanaryLanguage::ukrainian,
       true,
       {16053, 7, 4, 16, 64, 192, 5, 9, 11, 13}},
      {CanaryLanguage::ukrainian,
       CanaryLanguage::english,
       true,
       {16053, 7, 4, 16, 192, 64, 5, 9, 11, 13}},
      {CanaryLanguage::bulgarian,
       CanaryLanguage::bulgarian,
       true,
       {16053, 7, 4, 16, 46, 46, 5, 9, 11, 13}},
  };
  for (const auto& c : cases) {
    const auto prompt = CanaryConfig::makePrompt(c.source, c.target, c.pnc);
    EXPECT_EQ(prompt, c.prompt) << rawValue(c.source) << "->" << rawValue(c.target);
    EXPECT_EQ(CanaryConfig::isTranslationPrompt(prompt), c.source != c.target);
  }
}

TEST(CanaryConfigTest, TranslationWithoutEnglishIsRefused) {
  try {
    CanaryConfig::makePrompt(CanaryLanguage::french, CanaryLanguage::german, true);
    FAIL() << "fr to de is not a trained task";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(e.description(),
              "ASR processing failed: canary-1b-v2 only supports translation to or from English; "
              "fr\u2192de is not a trained task");
  }
  // Every non-English pair of different languages is refused, every other pair accepted.
  for (auto source : allCanaryLanguages) {
    for (auto target : allCanaryLanguages) {
      // With 25 languages there are 625 pairs: 25 equal ones, 24 from English and 24 into English
      // are accepted, which leaves 552 that must throw.
      const bool trained = source == target || source == CanaryLanguage::english ||
                           target == CanaryLanguage::english;
      if (trained) {
        EXPECT_NO_THROW(CanaryConfig::makePrompt(source, target, false));
      } else {
        EXPECT_THROW(CanaryConfig::makePrompt(source, target, false), ASRError);
      }
    }
  }
}

TEST(CanaryConfigTest, CodesAndPrecisionsMatchExactly) {
  EXPECT_EQ(allCanaryLanguages.size(), 25u);
  for (auto language : allCanaryLanguages) {
    EXPECT_EQ(canaryLanguage(rawValue(language)), language);
  }
  EXPECT_EQ(tokenId(CanaryLanguage::ukrainian), 192);
  EXPECT_EQ(tokenId(CanaryLanguage::maltese), 127);
  // The lookup folds no case and accepts neither region suffixes nor language names, so callers
  // must pass the exact code.
  for (const char* text : {"EN", "En", "en-US", "", "english"}) {
    EXPECT_FALSE(canaryLanguage(text).has_value()) << text;
  }
  for (auto precision : allCanaryPrecisions) {
    EXPECT_EQ(canaryPrecision(rawValue(precision)), precision);
  }
  for (const char* text : {"INT8", "Fp16", "int16", ""}) {
    EXPECT_FALSE(canaryPrecision(text).has_value()) << text;
  }
}

TEST(CanaryConfigTest, PauseSplittingPreset) {
  for (double minSilence : {0.0, 0.5, 2.0}) {
    const auto config = CanaryConfig::vadSegmentation(minSilence);
    EXPECT_EQ(config.minSilenceDuration, minSilence);
    EXPECT_EQ(config.minSpeechDuration, 0.15);
    EXPECT_TRUE(std::isinf(config.maxSpeechDuration));
    EXPECT_EQ(config.speechPadding, 0.1);
    // EXPECT_EQ compares exactly, so the suffix matters: 0.3f widened to double is not equal to
    // 0.3.
    EXPECT_EQ(config.silenceThresholdForSplit, 0.3f);
    EXPECT_FALSE(config.negativeThreshold.has_value());
    EXPECT_EQ(config.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(config.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(config.useMaxPossibleSilenceAtMaxSpeech);
    EXPECT_NO_THROW(config.validate());
  }
  // Outside the documented range the preset still yields a usable configuration.
  for (double odd : {-1.0, std::nan("")}) {
    // NaN compares false with everything, so a plain test for values below zero would let it
    // through; both inputs have to end up as 0.
    EXPECT_EQ(CanaryConfig::vadSegmentation(odd).minSilenceDuration, 0.0);
  }
}

}  // namespace
}  // namespace drovan
