/*
 * Checks how time spans of a recording are turned into embeddings, using a model whose output is a
 * known function of the samples it receives. A span is converted to samples, split into pieces
 * when it is longer than a window, repeated to fill the window and run through the two models; the
 * results of the pieces are averaged. Since the output is a plain sum over a ramp signal, it
 * reveals exactly which samples were used. The remaining tests cover spans that are refused and
 * the embedder that creates an extractor and keeps it between calls.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Diarizer/Offline/OfflineSpanEmbedder.h"
#include "DiarizerTestModels.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "foundation/TemporaryDirectory.h"

namespace offline_span_embedding_test {
namespace {

using drovan::ArrayAudioSampleSource;
using drovan::OfflineDiarizationError;
using drovan::OfflineDiarizerConfig;
using drovan::OfflineEmbeddingExtractor;

// Windows of 1000 samples at 1000 Hz (1 s); the embedding is 20 + the sum of the window.
constexpr int kWindow = 1000;

// The directory is declared first and therefore destroyed last, after the models that were loaded
// from it.
struct Fixture {
  foundation::TemporaryDirectory temp;
  drovan::OfflineDiarizerModels models;
  OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
  Fixture() {
    diarizertest::writeOfflineFbank(temp.path() / "FBank.mlmodelc", kWindow);
    diarizertest::writeOfflineEmbedding(temp.path() / "Embedding.mlmodelc", kWindow / 5, 20, true,
                                        1.0f);
    models.fbankModel = coreml::MLModel::load(temp.path() / "FBank.mlmodelc");
    models.embeddingModel = coreml::MLModel::load(temp.path() / "Embedding.mlmodelc");
    // Duration and rate have to be set together: 1.0 s at 1000 Hz gives the 1000-sample window the
    // models were written for.
    config.segmentation.windowDurationSeconds = 1.0;
    config.segmentation.sampleRate = kWindow;
  }
  OfflineEmbeddingExtractor extractor() const {
    return OfflineEmbeddingExtractor(models.fbankModel, models.embeddingModel, std::nullopt,
                                     config);
  }
};

// Sample i of the recording is i / 1000.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  // On a ramp, moving a full window by one sample changes its sum by 1000 * 0.001 = 1, far more
  // than the tolerances used below.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / 1000.0f;
  return v;
}

// The model output for samples [a, b) repeated to fill a window.
double expectedFor(const std::vector<float>& audio, std::int64_t a, std::int64_t b) {
  double sum = 0;
  // The index wraps within the span: 1000 to 1833 gives its 833 samples once and then its first
  // 167 again. `b` must be greater than `a`, or the modulo divides by zero.
  for (int i = 0; i < kWindow; ++i) sum += audio[static_cast<std::size_t>(a + i % (b - a))];
  return 20 + sum;
}

TEST(OfflineSpanEmbeddingTest, LongSpansAreSplitEvenlyAndAveraged) {
  Fixture f;
  const auto audio = ramp(30 * kWindow);
  const ArrayAudioSampleSource source(audio);
  const auto e = f.extractor();
  // A span of 2.5 windows (25 s of 10 s windows, scaled down) gives three pieces of about
  // 0.83 windows, each repeated to fill its window.
  const auto out = e.embedSpans(source, {{1.0, 3.5}, {10.0, 10.25}});
  ASSERT_EQ(out.size(), 2u);
  // 2500 samples do not divide by three. The cuts are rounded down to 1833 and 2666, and the last
  // piece takes the extra sample.
  const double mean = (expectedFor(audio, 1000, 1833) + expectedFor(audio, 1833, 2666) +
                       expectedFor(audio, 2666, 3500)) /
                      3;
  EXPECT_NEAR(out[0][0], mean, mean * 1e-5);
  // A quarter window is repeated four times.
  EXPECT_NEAR(out[1][0], expectedFor(audio, 10000, 10250), 1e-2);
  // embedSpan keeps the first window only.
  EXPECT_NEAR(e.embedSpan(source, 1.0, 3.5)[0], expectedFor(audio, 1000, 2000), 1e-2);
  EXPECT_TRUE(e.embedSpans(source, {}).empty());
}

TEST(OfflineSpanEmbeddingTest, UnusableSpans) {
  Fixture f;
  const ArrayAudioSampleSource source(ramp(10 * kWindow));
  const auto e = f.extractor();
  struct Case {
    double start, end;
    OfflineDiarizationError::Case kind;
    const char* description;
  };
  // An empty span and a reversed one are reported as different kinds of error. The audio is 10 s
  // long, so a start at exactly 10.0 already counts as past the end. NaN needs a check of its own
  // because every ordering comparison with it is false.
  const Case cases[] = {
      {2.0, 2.0, OfflineDiarizationError::Case::processingFailed,
       "Processing failed: embedSpan: empty span [2.0s, 2.0s)"},
      {3.0, 1.0, OfflineDiarizationError::Case::invalidSpan,
       "Invalid span: span [3.0s, 1.0s) ends before it starts"},
      {10.0, 12.0, OfflineDiarizationError::Case::invalidSpan,
       "Invalid span: span [10.0s, 12.0s) starts after the audio ends (10.0s)"},
      {std::nan(""), 1.0, OfflineDiarizationError::Case::invalidSpan,
       "Invalid span: span [nans, 1.0s) is not finite"},
  };
  for (const auto& c : cases) {
    try {
      // A usable span comes first, which shows that one bad span makes the whole call fail rather
      // than being skipped.
      e.embedSpans(source, {{0.0, 1.0}, {c.start, c.end}});
      ADD_FAILURE() << c.description;
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.errorCase(), c.kind);
      EXPECT_EQ(error.description(), c.description);
    }
  }
  // A span reaching past the end is clamped to the last samples.
  EXPECT_EQ(e.embedSpans(source, {{9.5, 12.0}}).size(), 1u);
}

TEST(OfflineSpanEmbeddingTest, SpanEmbedderKeepsOneExtractor) {
  Fixture f;
  drovan::OfflineSpanEmbedder embedder(f.models, f.config);
  const ArrayAudioSampleSource source(ramp(5 * kWindow));
  // Even a call without spans creates the extractor, as the next line checks.
  EXPECT_TRUE(embedder.embedSpans(source, {}).empty());
  EXPECT_TRUE(embedder.hasExtractor());
  EXPECT_EQ(embedder.embedSpans(source, {{0.0, 1.0}, {1.0, 2.0}}).size(), 2u);
  // The span starts after the 5 s of audio. The error reaches the caller, but the extractor is
  // kept for later calls.
  EXPECT_THROW(embedder.embedSpans(source, {{6.0, 7.0}}), OfflineDiarizationError);
  EXPECT_TRUE(embedder.hasExtractor());
}

}  // namespace
}  // namespace offline_span_embedding_test
