// The diarizer area's configurations: validate() names the bad field with its value in the
// family's error, and description() is the one-line text form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Diarizer/Chunked/DiarizerConfig.h"
#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Diarizer/Sortformer/OfflineSortformerConfig.h"
#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Speakers/SpeakerUtilities.h"
#include "Diarizer/Timeline/DiarizerTimeline.h"
#include "Diarizer/Timeline/DiarizerTimelineConfig.h"
#include "platform/Error.h"

namespace drovan {
namespace {

// Turns the outcome into a string, so that valid and invalid configurations can share one table.
// Only platform::Error is caught; an exception of another type escapes and fails the test.
std::string configurationFailure(const std::function<void()>& validate) {
  try {
    validate();
  } catch (const platform::Error& error) {
    return error.description();
  }
  return "accepted";
}

TEST(DiarizerConfigurations, ValidationNamesTheFieldAndItsValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The message is the full error text, or "accepted" where validation must pass.
  struct Case {
    std::function<void()> validate;
    std::string message;
  };
  // Each configuration is built inside its lambda, so an error thrown while constructing it is
  // caught in the same way as one from validate().
  const std::vector<Case> cases = {
      {[] { DiarizerConfig::defaultConfig().validate(); }, "accepted"},
      {[] {
         DiarizerConfig c;
         // 0.4 rounds to 0 seconds, which would leave an empty chunk.
         c.chunkDuration = 0.4f;
         c.validate();
       },
       "Processing failed: Invalid configuration: chunkDuration must round to at least 1 second "
       "(got 0.4)"},
      {[nan] {
         DiarizerConfig c;
         // NaN compares false with everything, so a plain range check could let it through; the
         // message shows that finiteness is tested by itself.
         c.chunkOverlap = nan;
         c.validate();
       },
       "Processing failed: Invalid configuration: chunkOverlap must be a finite number of "
       "seconds (got nan)"},
      {[] {
         DiarizerConfig c;
         // The two values differ, but both round to 10, so the step from one chunk to the next
         // would be 0. The comparison has to be made after rounding, while the message still
         // quotes the value as given, 10.4.
         c.chunkDuration = 9.6f;
         c.chunkOverlap = 10.4f;
         c.validate();
       },
       "Processing failed: Invalid configuration: chunkOverlap must not round to chunkDuration "
       "(the chunks would not advance) (got 10.4)"},
      // A longer overlap only makes a run that processes no chunk.
      {[] {
         DiarizerConfig c;
         c.chunkOverlap = 15;
         c.validate();
       },
       "accepted"},
      {[] { AssignmentConfig::current().validate(); }, "accepted"},
      {[] {
         auto c = AssignmentConfig::macOS();
         c.minSegmentDuration = -1;
         c.validate();
       },
       "Processing failed: Invalid configuration: minSegmentDuration must be a finite number of "
       "at least 0 (got -1)"},
      {[] { DiarizerTimelineConfig::sortformerDefault().validate(); }, "accepted"},
      {[] {
         // The factory accepts 0 speakers without complaint; the refusal comes from validate().
         auto c = DiarizerTimelineConfig::defaultConfig(0, 0.08f);
         c.validate();
       },
       "Invalid timeline configuration: numSpeakers must be at least 1 (got 0)"},
      {[] {
         auto c = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
         c.maxStoredFrames = -1;
         // validate() is not called here: constructing the timeline must itself refuse the
         // configuration.
         DiarizerTimeline timeline(c);
       },
       "Invalid timeline configuration: maxStoredFrames must be at least 0 (got -1)"},
      {[] { Nemotron3Config::offline().validate(); }, "accepted"},
      {[] {
         auto c = Nemotron3Config::fast();
         // The two Nemotron cases pin different lower limits: a chunk needs at least 1 frame,
         // whereas the fifo may be 0 long and is refused only below that.
         c.chunkLen = 0;
         c.validate();
       },
       "Invalid Nemotron 3 diarization state: chunkLen must be at least 1 (got 0)"},
      {[] {
         auto c = Nemotron3Config::fast();
         c.fifoLen = -1;
         c.validate();
       },
       "Invalid Nemotron 3 diarization state: fifoLen must be at least 0 (got -1)"},
      {[] {
         auto c = Nemotron3Config::fast();
         // The empty name is shown in quotes, as otherwise the message would end in nothing
         // visible.
         c.modelFileName.clear();
         c.validate();
       },
       "Invalid Nemotron 3 diarization state: modelFileName must name a model (got \"\")"},
      {[] { SortformerConfig::highContextV2_1().validate(); }, "accepted"},
      {[] {
         SortformerConfig c;
         // The allowed range depends on two other fields. With the chunkLen of 6 and fifoLen of 40
         // that the default description lists, it would be 6 to 46, so changing either of them can
         // make an untouched period invalid.
         c.spkcacheUpdatePeriod = 100;
         c.validate();
       },
       "Configuration error: spkcacheUpdatePeriod must lie in [chunkLen, fifoLen + chunkLen] "
       "(got 100)"},
      {[] {
         SortformerConfig c;
         // One below the limit: with 3 silence frames per speaker, the cache needs (3 + 1) x 4 =
         // 16 frames.
         c.spkcacheLen = 15;
         c.validate();
       },
       "Configuration error: spkcacheLen must hold (spkcacheSilFramesPerSpk + 1) x 4 frames "
       "(got 15)"},
      {[nan] {
         SortformerConfig c;
         c.weakBoostRate = nan;
         c.validate();
       },
       "Configuration error: weakBoostRate must be a finite number (got nan)"},
      {[] { OfflineSortformerConfig::offlineV2_1().validate(); }, "accepted"},
      {[] {
         // The upper end of the range is open, so 384 itself is refused and 383 would be the
         // largest value within it.
         OfflineSortformerConfig c({}, 384);
         c.validate();
       },
       "Configuration error: overlapOutputFrames must lie in [0, 384) (got 384)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(configurationFailure(cases[i].validate), cases[i].message) << "case " << i;
  }
  // Every preset a caller can name is valid.
  for (const auto* name : {"offline", "low", "verylow", "vantra", "fast", "fast-int8"}) {
    const auto preset = Nemotron3Config::preset(name);
    // Fatal, because the preset is dereferenced next and an unknown name yields an empty result.
    ASSERT_TRUE(preset) << name;
    EXPECT_EQ(configurationFailure([&] { preset->validate(); }), "accepted") << name;
  }
  // Taking the address requires the presets to be returned by reference; a factory returning by
  // value would not compile here.
  for (const auto* preset :
       {&SortformerConfig::fastV2(), &SortformerConfig::balancedV2_1(),
        &SortformerConfig::highContextV2(), &SortformerConfig::efficientV2_1()}) {
    EXPECT_EQ(configurationFailure([&] { preset->validate(); }), "accepted")
        << preset->description();
  }
}

TEST(DiarizerConfigurations, DescriptionsListEveryField) {
  // The whole line is compared, so adding, renaming or reordering a field, or changing a default,
  // must be matched here.
  EXPECT_EQ(DiarizerConfig::defaultConfig().description(),
            "clusteringThreshold=0.7 minSpeechDuration=1 minEmbeddingUpdateDuration=2 "
            "minSilenceGap=0.5 numClusters=-1 minActiveFramesCount=10 debugMode=off "
            "chunkDuration=10 chunkOverlap=0 exposeChunkEmbeddings=off");
  EXPECT_EQ(AssignmentConfig::iOS().description(),
            "maxDistanceForAssignment=0.55 maxDistanceForUpdate=0.45 minSpeakerDuration=4 "
            "minSegmentDuration=1");
  EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault().description(),
            "numSpeakers=4 frameDurationSeconds=0.08 onsetThreshold=0.5 offsetThreshold=0.5 "
            "onsetPadFrames=0 offsetPadFrames=0 minFramesOn=0 minFramesOff=0 "
            "maxStoredFrames=all activityType=sigmoids storeSegments=on");
  EXPECT_EQ(OfflineSortformerConfig::offlineV2_1().description(),
            "precision=fp16 overlapOutputFrames=100");
  const auto sortformer = SortformerConfig::defaultConfig().description();
  // Cuts the text before chunkLen, so the front is compared exactly and the model name is taken
  // from ModelNames instead of being spelled out.
  EXPECT_EQ(sortformer.substr(0, sortformer.find(" chunkLen=")),
            "modelVariant=" + ModelNames::Sortformer::name(SortformerConfig::Variant::fastV2_1) +
                " precision=fp16");
  // Covers only a run of neighbouring fields; the leading and trailing spaces make sure that the
  // first and last are matched whole, so 0.2 cannot match 0.25.
  EXPECT_NE(sortformer.find(" chunkLen=6 chunkLeftContext=1 chunkRightContext=7 fifoLen=40 "
                            "spkcacheLen=188 spkcacheUpdatePeriod=31 spkcacheSilFramesPerSpk=3 "
                            "silenceThreshold=0.2 "),
            std::string::npos)
      << sortformer;
  const auto nemotron = Nemotron3Config::fast().description();
  // The expected values are read from the preset itself, so this checks how the fields are printed
  // and does not fix the preset's numbers.
  EXPECT_NE(nemotron.find("chunkLen=" + std::to_string(Nemotron3Config::fast().chunkLen) + " "),
            std::string::npos);
  EXPECT_NE(nemotron.find(" modelFileName=" + Nemotron3Config::fast().modelFileName + " "),
            std::string::npos);
  // Setting an exact count makes one speaker field print a number while the minimum prints "none",
  // so both forms of an optional field appear.
  auto offline = OfflineDiarizerConfig::defaultConfig().withSpeakers(3);
  const auto text = offline.description();
  // The first 60 characters end in the middle of sampleRate, which is enough to pin the first
  // field and the one that follows it.
  EXPECT_EQ(text.substr(0, 60), "segmentation.windowDurationSeconds=10 segmentation.sampleRat");
  // One or more fields from each later section. The spaces around each part require a complete
  // field, with its section prefix and its full value.
  for (const auto* part :
       {" clustering.threshold=0.6 ", " clustering.minSpeakers=none ", " clustering.numSpeakers=3 ",
        " embedding.maskSimilarityThreshold=none ", " vbx.convergenceTolerance=0.0001 ",
        " exportSettings.embeddingsPath=none "}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
}

}  // namespace
}  // namespace drovan
