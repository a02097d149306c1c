/*
 * Checks keyword spotting at two levels: on log-probability matrices written by hand, which need
 * no models, and on generated tone bursts run through test model bundles written to a temporary
 * folder. Either way, rows of per-frame log-probabilities are matched against the token ids of
 * vocabulary terms, and hits come back as frame ranges with times. Audio above 240000 samples is
 * cut into overlapping windows whose rows are joined into one matrix. The other tests cover calls
 * that end early: no models, a cancelled task, or outputs of the wrong name or rank.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"
#include "ASR/Types/ASRError.h"
#include "CtcTestModels.h"
#include "dispatch/Task.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using testing::CtcTestModelOptions;
using testing::kCtcTestBlankId;
using Matrix = CtcKeywordSpotter::Matrix;

// Seconds per frame when a full window of 240000 samples (15 s at 16 kHz) yields 188 frames: about
// 1276.6 samples, or 0.0798 s.
constexpr double kFullFrame = 240000.0 / 188.0 / 16000.0;

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
  CustomVocabularyContext vocabulary;
  vocabulary.terms = std::move(terms);
  return vocabulary;
}

// The ids go into the fifth argument, the CTC ids, and not the fourth, which the spotter reads
// only when the fifth is absent.
CustomVocabularyTerm termWithIds(const std::string& text, std::vector<int> ids) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
}

class CtcKeywordSpotterTest : public ::testing::Test {
 protected:
  CtcKeywordSpotter spotter(const CtcTestModelOptions& options = {}) {
    // The counter gives every call its own folder, so a test can build several spotters with
    // different options without one bundle overwriting another.
    const auto folder = dir.path() / ("bundle" + std::to_string(++bundles));
    testing::writeCtcTestBundle(folder, options);
    return CtcKeywordSpotter(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m),
                             kCtcTestBlankId);
  }
  foundation::TemporaryDirectory dir;
  int bundles = 0;
};

TEST_F(CtcKeywordSpotterTest, LogSoftmaxRowsTemperatureAndBlankBias) {
  const Matrix raw{{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f, 0.0f}};
  const auto plain = CtcKeywordSpotter::applyLogSoftmax(raw, 1, 1.0f, 0.0f);
  float sum = 0;
  for (float v : plain[0]) sum += std::exp(v);
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  EXPECT_TRUE(plain[1].empty());
  EXPECT_NEAR(plain[2][0], -std::log(3.0f), 1e-6);
  const auto biased = CtcKeywordSpotter::applyLogSoftmax(raw, 1, 1.0f, 0.5f);
  // The bias comes off after normalization: ln softmax of 2 in {1, 2, 3} is about -1.408 and
  // becomes -1.908, while the other columns keep their values. A biased row therefore no longer
  // sums to one.
  EXPECT_FLOAT_EQ(biased[0][1], plain[0][1] - 0.5f);
  EXPECT_FLOAT_EQ(biased[0][0], plain[0][0]);
  // 3 is one past the last column. An id outside the row turns the bias off instead of touching a
  // neighbouring column.
  for (int outside : {3, -1}) {
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(raw, outside, 1.0f, 0.5f), plain);
  }
  // Logits are divided by the temperature before the softmax, so {2, 4} at 2 equals {1, 2} at 1.
  // Blank id 9 lies outside both rows and plays no part.
  const auto warm = CtcKeywordSpotter::applyLogSoftmax({{2.0f, 4.0f}}, 9, 2.0f, 0.0f);
  const auto cooled = CtcKeywordSpotter::applyLogSoftmax({{1.0f, 2.0f}}, 9, 1.0f, 0.0f);
  EXPECT_FLOAT_EQ(warm[0][1], cooled[0][1]);
}

TEST_F(CtcKeywordSpotterTest, TermsAreFilteredAndThresholdsRelaxedByLength) {
  // Hides the fixture's helper of the same name. Empty models are enough here because the matrix
  // is passed in directly.
  CtcKeywordSpotter spotter(CtcModels{}, 3);
  // Five frames of token 1 alone … then tokens 0, 1, 2, 0, 1 for a five-token term.
  Matrix frames;
  // Frame 1 holds token 1 between blanks, and frames 3 to 7 spell 0, 1, 2, 0, 1 with no blank
  // needed, as no two neighbours are equal.
  for (int id : {3, 1, 3, 0, 1, 2, 0, 1, 3}) {
    std::vector<float> frame(4, std::log(0.1f / 3.0f));
    frame[id] = std::log(0.9f);
    frames.push_back(frame);
  }
  // "ab" and "fallback" both end up with the single id 1, so it is the length of the text that
  // drops "ab", not its token count. An absent CTC list falls back to the fourth argument, but a
  // present, empty one does not: "emptyctc" is skipped although it has id 1 there.
  auto vocabulary = vocabularyOf({
      termWithIds("ab", {1}),  // too short
      CustomVocabularyTerm("emptyctc", std::nullopt, std::nullopt, std::vector<int>{1},
                           std::vector<int>{}),  // skipped
      CustomVocabularyTerm("fallback", std::nullopt, std::nullopt, std::vector<int>{1}),
      termWithIds("five", {0, 1, 2, 0, 1}),
  });
  const auto result = spotter.spotKeywordsFromLogProbs(frames, 0.08, vocabulary, std::nullopt);
  EXPECT_EQ(result.totalFrames, 9);
  EXPECT_EQ(result.logProbs.size(), 9u);
  ASSERT_FALSE(result.detections.empty());
  EXPECT_EQ(result.detections.front().term.text, "fallback");
  bool fiveFound = false;
  for (const auto& d : result.detections) {
    EXPECT_NE(d.term.text, "ab");
    EXPECT_NE(d.term.text, "emptyctc");
    EXPECT_DOUBLE_EQ(d.startTime, d.startFrame * 0.08);
    EXPECT_DOUBLE_EQ(d.endTime, d.endFrame * 0.08);
    EXPECT_EQ(d.totalFrames, 9);
    if (d.term.text == "five") {
      fiveFound = true;
      EXPECT_EQ(d.startFrame, 3);
      // The end is exclusive: the last token sits in frame 7. At 0.08 s per frame the term runs
      // from 0.24 s to 0.64 s.
      EXPECT_EQ(d.endFrame, 8);
    }
  }
  EXPECT_TRUE(fiveFound);

  // A given minimum is lowered by one for each token beyond three: the five-token term passes
  // a minimum up to two above its score, and no more.
  const float score = [&] {
    for (const auto& d : result.detections) {
      if (d.term.text == "five") return d.score;
    }
    return 0.0f;
  }();
  auto only = vocabularyOf({termWithIds("five", {0, 1, 2, 0, 1})});
  // Five tokens lower the minimum by 5 - 3 = 2, so score + 1.99 acts as score - 0.01 and passes,
  // while score + 2.01 acts as score + 0.01 and fails.
  EXPECT_EQ(spotter.spotKeywordsFromLogProbs(frames, 0.08, only, score + 1.99f).detections.size(),
            1u);
  EXPECT_TRUE(
      spotter.spotKeywordsFromLogProbs(frames, 0.08, only, score + 2.01f).detections.empty());

  const auto none = spotter.spotKeywordsFromLogProbs({}, 0.5, vocabulary, std::nullopt);
  EXPECT_TRUE(none.detections.empty());
  // With no frames the given duration of 0.5 is not passed through; the result reports 0.
  EXPECT_EQ(none.frameDuration, 0.0);
  EXPECT_EQ(none.totalFrames, 0);
}

TEST_F(CtcKeywordSpotterTest, WithoutModelsOnlyEmptyAudioSucceeds) {
  CtcKeywordSpotter spotter(CtcModels{}, 3);  // no models at all
  const auto result =
      spotter.spotKeywordsWithLogProbs({}, vocabularyOf({termWithIds("tone", {1})}), std::nullopt);
  EXPECT_TRUE(result.detections.empty());
  EXPECT_TRUE(result.logProbs.empty());
  EXPECT_EQ(result.frameDuration, 0.0);

  // With audio there is something to run, and nothing to run it with.
  const std::vector<float> second(16000, 0.1f);
  EXPECT_THROW(spotter.spotKeywordsWithLogProbs(second, vocabularyOf({termWithIds("tone", {1})}),
                                                std::nullopt),
               ASRError);
  const std::vector<float> minute(16000 * 60, 0.1f);  // the chunked path
  EXPECT_THROW(spotter.spotKeywordsWithLogProbs(minute, vocabularyOf({termWithIds("tone", {1})}),
                                                std::nullopt),
               ASRError);
}

// A burst spotted at its time, for each window layout and model form.
TEST_F(CtcKeywordSpotterTest, SpotsToneBurstsThroughTheModels) {
  const auto tone = vocabularyOf({termWithIds("tone", {1})});
  const struct {
    const char* name;
    std::int64_t samples;
    double burstStart, burstEnd;
    CtcTestModelOptions options;
    // One frame per started 1276.6 samples: 16000 / 1276.6 = 12.5 gives 13. A second window starts
    // at 13 s and shares 25 frames with the first, so 28 s gives 188 + 188 - 25 = 351.
    std::int64_t frames;
  } cases[] = {
      {"1 s, rank 3 float32 raw", 16000, 0.3, 0.5, {}, 13},
      {"1 s, float16 audio and output",
       16000,
       0.3,
       0.5,
       {.float16Audio = true, .float16Output = true},
       13},
      {"one full window, rank 4 mel and output",
       240000,
       10.0,
       10.5,
       {.melRank4 = true, .ctcRank = 4},
       188},
      {"one sample over: two chunks", 240001, 5.0, 5.5, {.softmaxOutput = true}, 189},
      {"28 s: two full chunks", 448000, 20.0, 20.6, {.ctcRank = 4, .float16Output = true}, 351},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = testing::toneBursts(c.samples, {{c.burstStart, c.burstEnd}});
    const auto result = spotter(c.options).spotKeywordsWithLogProbs(audio, tone, -1.0f);
    EXPECT_EQ(result.totalFrames, c.frames);
    ASSERT_EQ(result.logProbs.size(), static_cast<std::size_t>(c.frames));
    // Below a full window the real length is spread over the frames kept: 1 s over 13 frames is
    // 0.0769 s each, not 0.0798. From 240000 samples on, the full-window value holds, also for
    // joined chunks.
    const double expectedDuration =
        c.samples < 240000 ? static_cast<double>(c.samples) / c.frames / 16000.0 : kFullFrame;
    EXPECT_NEAR(result.frameDuration, expectedDuration, 1e-12);
    // Rows must remain distributions for every output form, including the joined ones: the mean of
    // two distributions still sums to one.
    for (const auto& row : result.logProbs) {
      float sum = 0;
      for (float v : row) sum += std::exp(v);
      ASSERT_NEAR(sum, 1.0f, 1e-3);
    }
    // Every detection lies in the burst (the best alignments are short: a few of its frames).
    ASSERT_FALSE(result.detections.empty());
    for (const auto& detection : result.detections) {
      // The 0.1 s of slack is a little more than one frame, since a burst rarely starts on a frame
      // boundary.
      EXPECT_GE(detection.startTime, c.burstStart - 0.1);
      EXPECT_LE(detection.endTime, c.burstEnd + 0.1);
      EXPECT_LT(detection.startTime, detection.endTime);
    }
    EXPECT_NEAR(result.detections.front().startTime, c.burstStart, 0.1);
  }
}

TEST_F(CtcKeywordSpotterTest, ChunkBoundaryAveragesTwoSecondsOfFrames) {
  // 240 001 samples: the second chunk (1 sample past 13 s … 15 s) has 26 frames; 25 of them
  // are averaged into the first chunk's tail and one is appended.
  auto audio = testing::toneBursts(240001, {{14.0, 15.1}});
  // Exactly 240000 samples still fit one window, so these rows come from the first window alone
  // and serve as the reference for the joined run.
  const auto single = spotter().spotKeywordsWithLogProbs(
      std::span<const float>(audio).first(240000), {}, std::nullopt);
  const auto joined = spotter().spotKeywordsWithLogProbs(audio, {}, std::nullopt);
  ASSERT_EQ(joined.totalFrames, 189);
  // Before the overlap, rows are those of the first window alone.
  EXPECT_EQ(joined.logProbs[100], single.logProbs[100]);
  // In the overlap they are the log of mean probabilities, so they differ where the second
  // window saw something else (it sees the burst in other frame phases).
  int differing = 0;
  // The shared frames are 188 - 25 = 163 up to 187. The burst starts at 14 s, near frame 175, and
  // so falls inside them.
  for (int t = 163; t < 188; ++t) differing += joined.logProbs[t] != single.logProbs[t];
  EXPECT_GT(differing, 0);
}

TEST_F(CtcKeywordSpotterTest, CancelledTaskStopsThePredictions) {
  // Built before the token is cancelled and made current, so that loading the models is not part
  // of what gets cancelled.
  auto cancellable = spotter();
  platform::CancellationToken token;
  token.cancel();
  dispatch::CurrentTaskScope scope(token);
  try {
    // The audio has to be non-empty, because empty input returns a result without running a model.
    cancellable.spotKeywordsWithLogProbs(testing::toneBursts(16000, {}), {}, std::nullopt);
    ADD_FAILURE() << "a cancelled task ran its predictions";
  } catch (const platform::Error& error) {
    EXPECT_TRUE(error.isCancellation()) << error.description();
  }
}

// Ranks 3 and 4 are the accepted output forms, so 2 and 5 test both sides. The shapes in the
// messages show 188 frames although the audio lasts 1 s: the model puts out a whole window, and
// the rank is checked on that raw output.
TEST_F(CtcKeywordSpotterTest, MalformedModelOutputsAreClearErrors) {
  const struct {
    CtcTestModelOptions options;
    const char* message;
  } cases[] = {
      {{.melFeatureName = "features"},
       "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model"},
      {{.omitCtcOutput = true},
       "ASR processing failed: Missing CTC head output from encoder model (expected "
       "ctc_head_raw_output or ctc_head_output)"},
      {{.ctcRank = 2}, "ASR processing failed: Unexpected CTC output rank: [188, 4]"},
      {{.ctcRank = 5}, "ASR processing failed: Unexpected CTC output rank: [1, 1, 188, 4, 1]"},
  };
  const auto audio = testing::toneBursts(16000, {});
  for (const auto& c : cases) {
    try {
      spotter(c.options).spotKeywordsWithLogProbs(audio, {}, std::nullopt);
      ADD_FAILURE() << c.message;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), c.message);
    }
  }
}

}  // namespace
}  // namespace drovan
