// The recognition area's configurations without a test of their own text: validate() names
// the bad field with its value in the family's error, and description() is one line.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ASR/CustomVocabulary/CustomVocabularyConfig.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/LFM3/LFM3AudioPackConfig.h"
#include "ASR/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualStreamingConfig.h"
#include "ASR/Streaming/Unified/UnifiedConfig.h"
#include "platform/Error.h"

namespace drovan {
namespace {

// Turns the outcome of a validate() call into text, so that accepted and rejected configurations
// can be compared in one table. A call that returns normally gives "accepted". Only
// platform::Error is caught, so an exception of an unrelated type escapes and fails the test
// instead of being taken for a message.
std::string configurationFailure(const std::function<void()>& validate) {
  try {
    validate();
  } catch (const platform::Error& error) {
    return error.description();
  }
  return "accepted";
}

// Fills the aggregate by position, so this list must follow the declaration order of Config's
// fields. The callers vary four of them; the adaptive thresholds stay on, the pivot stays 1, the
// rescue stays enabled and the bias gate stays off.
VocabularyRescorer::Config rescorer(std::int64_t referenceTokenCount, float exponent, float oneWord,
                                    float multiWord) {
  return {true, referenceTokenCount, 1, exponent, oneWord, multiWord, true, false};
}

TEST(AsrConfigurations, ValidationNamesTheFieldAndItsValue) {
  // Builds a pack configuration that validate() accepts. Every call returns a new object, so a
  // case can break its own copy without touching the others.
  const auto lfm3 = [] {
    LFM3AudioPackConfig config;
    config.hiddenSize = 2048;
    config.rope = {{"full", {}}, {"sliding", {}}};
    config.stages = {{"stage0.mlmodelc", {}}};
    return config;
  };
  // One row: the call to make and the text configurationFailure must return for it, either
  // "accepted" or the whole error description.
  struct Case {
    std::function<void()> validate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { UnifiedConfig{}.validate(); }, "accepted"},
      {[] { UnifiedConfig::parakeetEnglish(0, 13).validate(); },
       "ASR processing failed: Invalid configuration: chunkFrames must be at least 1 (got 0)"},
      {[] { UnifiedConfig::parakeetEnglish(13, -1).validate(); },
       "ASR processing failed: Invalid configuration: rightFrames must be at least 0 (got -1)"},
      {[] {
         UnifiedConfig c;
         c.frameSamples = 0;
         c.validate();
       },
       "ASR processing failed: Invalid configuration: frameSamples must be at least 1 (got 0)"},
      {[] { CustomVocabularyConfig{}.validate(); }, "accepted"},
      {[] {
         CustomVocabularyConfig c;
         // NaN compares false with every number, so a plain range comparison may let it through;
         // this row expects it to be refused as not finite.
         c.minSimilarity = NAN;
         c.validate();
       },
       "ASR processing failed: Invalid configuration: minSimilarity must be a finite number "
       "(got nan)"},
      {[] {
         CustomVocabularyConfig c;
         c.minTermLength = -2;
         c.validate();
       },
       "ASR processing failed: Invalid configuration: minTermLength must be at least 0 (got -2)"},
      {[] { rescorer(3, 2.0f, 0.0f, 1.0f).validate(); }, "accepted"},
      {[] { rescorer(-4, 0.5f, 0.3f, 0.7f).validate(); }, "accepted"},
      {[] { rescorer(3, INFINITY, 0.0f, 0.0f).validate(); },
       "ASR processing failed: Invalid configuration: shortTermCbwTaperExponent must be a "
       "finite number (got inf)"},
      {[] { rescorer(3, 2.0f, NAN, 0.0f).validate(); },
       "ASR processing failed: Invalid configuration: spotterRescueMinSimilarity must lie in "
       "[0, 1] (got nan)"},
      {[] { rescorer(3, 2.0f, 0.0f, 1.5f).validate(); },
       "ASR processing failed: Invalid configuration: spotterRescueMultiWordMinSimilarity must "
       "lie in [0, 1] (got 1.5)"},
      {[lfm3] { lfm3().validate(); }, "accepted"},
      {[lfm3] {
         auto c = lfm3();
         // With one of the two rope entries gone the pack is refused with a general message that
         // names no field, unlike the rows above.
         c.rope.erase("sliding");
         c.validate();
       },
       "Invalid LFM3-Audio model: unexpected backbone pack config"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A std::function has no readable printout, so the row's index identifies the failing case.
    EXPECT_EQ(configurationFailure(cases[i].validate), cases[i].message) << "case " << i;
  }
}

TEST(AsrConfigurations, DescriptionsListEveryField) {
  // The whole line is compared, so adding, renaming or reordering a field in description() means
  // changing this text too.
  EXPECT_EQ(UnifiedConfig{}.description(),
            "family=Parakeet Unified 0.6B leftFrames=70 chunkFrames=13 rightFrames=13 "
            "sampleRate=16000 frameSamples=1280 melFeatures=128 decoderLayers=2 "
            "decoderHidden=640 blankIdx=1024 maxSymbolsPerFrame=10 seamTimingRealignment=on");
  // Some of these numbers depend on each other: the 9 cached frames and the 224 of the chunk make
  // totalMelFrames=233, and 224 frames for 2240 ms is 10 ms a frame.
  EXPECT_EQ(NemotronStreamingConfig{}.description(),
            "sampleRate=16000 melFeatures=128 chunkMelFrames=224 chunkMs=2240 preEncodeCache=9 "
            "totalMelFrames=233 vocabSize=1024 blankIdx=1024 encoderDim=1024 decoderHidden=640 "
            "decoderLayers=2 cacheChannelShape=[1, 24, 70, 1024] cacheTimeShape=[1, 24, 1024, 8]");
  NemotronMultilingualStreamingConfig multilingual;
  // Two ids show the list form with its separator; the prompt dictionary is reported by its number
  // of entries instead.
  multilingual.langTagTokenIds = {5, 9};
  const auto text = multilingual.description();
  // Only this stretch of the line is checked. The leading space makes sure that numPrompts starts
  // a field, and the full text is printed if the search fails.
  EXPECT_NE(text.find(" numPrompts=128 defaultPromptId=101 promptDictionary=1 entries "
                      "langTagTokenIds=[5, 9]"),
            std::string::npos)
      << text;
  EXPECT_EQ(SlidingWindowAsrConfig::defaultConfig().description(),
            "chunkSeconds=11 hypothesisChunkSeconds=2 leftContextSeconds=2 "
            "rightContextSeconds=2 minContextForConfirmation=10 confirmationThreshold=0.85 "
            "language=none tdtConfig=default");
  CustomVocabularyConfig vocabulary;
  vocabulary.terms = {CustomVocabularyTerm("Postgres"), CustomVocabularyTerm("Kubernetes")};
  // Set as a float, yet expected as 0.6 and not as the longer decimal expansion of the nearest
  // float. The fields left unset must read "default", and the terms appear as a count.
  vocabulary.minSimilarity = 0.6f;
  EXPECT_EQ(vocabulary.description(),
            "terms=2 alpha=default minCtcScore=default minSimilarity=0.6 "
            "minCombinedConfidence=default minTermLength=default");
  // Distinct values in the numeric arguments would reveal two swapped fields. Whole floats print
  // without a fraction (2.0f as 2), and flags print as on or off.
  EXPECT_EQ(rescorer(3, 2.0f, 0.25f, 0.5f).description(),
            "useAdaptiveThresholds=on referenceTokenCount=3 shortTermCbwTaperPivot=1 "
            "shortTermCbwTaperExponent=2 spotterRescueMinSimilarity=0.25 "
            "spotterRescueMultiWordMinSimilarity=0.5 spotterRescueEnabled=on "
            "confidentWordBiasGate=off");
}

}  // namespace
}  // namespace drovan
