/*
 * Checks the rules by which a segment's embedding is compared with speakers, assigned, stored,
 * averaged and merged, using plain values in and results out. Bad input comes back as infinity, a
 * failed result or an empty optional or map, often with a log line, so several tests create a
 * LogLines before the calls and search it afterwards. The last group runs
 * cleanEmbeddingsBySpeaker, which takes the times a speaker talks alone from the segments, shares
 * them among that speaker's chunks, drops outlying chunks and combines the rest into one vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Diarizer/Speakers/SpeakerUtilities.h"
#include "LogLines.h"

namespace speaker_utilities_test {
namespace {

using diarizertest::LogLines;
using drovan::AssignmentConfig;
using drovan::ChunkEmbedding;
using drovan::DiarizationResult;
using drovan::RawEmbedding;
using drovan::Speaker;
using drovan::SpeakerUtilities;
using drovan::TimedSpeakerSegment;

// Infinity lies above any finite distance, so an invalid pair cannot pass for a close match. The
// same constant also serves as a bad component in the validation test.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Index i must be below n, as v[i] is unchecked. The default value gives a unit vector, and a
// negative one points the opposite way.
std::vector<float> axis(std::size_t n, std::size_t i, float value = 1.0f) {
  std::vector<float> v(n, 0.0f);
  v[i] = value;
  return v;
}

TEST(CosineDistance, RangeAndInvalidInputs) {
  LogLines log;
  EXPECT_EQ(SpeakerUtilities::cosineDistance({}, {}), kInf);
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Invalid embeddings: a.count=0, b.count=0"));
  EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(3, 0), axis(2, 0)), kInf);
  // A zero vector has no direction, and dividing by its norm would give 0 / 0. It is reported as
  // infinitely far instead.
  EXPECT_EQ(SpeakerUtilities::cosineDistance(axis(3, 0), std::vector<float>(3, 0)), kInf);
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Zero magnitude embedding detected"));
  // The distance is 1 minus the cosine, so opposite vectors give 1 − (−1) = 2, the top of the
  // range, and identical ones give 0.
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(3, 1), axis(3, 1, -1)), 2.0f);
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(3, 1), axis(3, 1)), 0.0f);
  // Sums of squares within 0.001 of 1 take the plain dot product: 1.0005 → 1 − 1.0005 → 0.
  const float s = std::sqrt(1.0005f);
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(2, 0, s), axis(2, 0, s)), 0.0f);
  // Outside the band the product of the norms divides: 2·2 / (2·2) = 1.
  EXPECT_FLOAT_EQ(SpeakerUtilities::cosineDistance(axis(2, 0, 2), axis(2, 0, 2)), 0.0f);
}

TEST(ValidateEmbedding, MagnitudeIsStrictAndValuesMustBeFinite) {
  LogLines log;
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding({}, 0.1f));
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Empty embedding"));
  // A magnitude equal to the minimum is refused; it has to be greater.
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(axis(4, 0, 0.5f), 0.5f));
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Low magnitude embedding: 0.5"));
  auto withInf = axis(4, 0);
  withInf[2] = kInf;
  log.clear();
  // One infinite value makes the magnitude infinite, which passes the lower limit, so the separate
  // check for finite values has to catch it.
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(withInf, 0.1f));
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Embedding contains NaN or Inf"));
  auto withNan = axis(4, 0);
  withNan[1] = std::nanf("");
  EXPECT_FALSE(SpeakerUtilities::validateEmbedding(withNan, 0.1f));
  // A NaN value makes the magnitude NaN, and no comparison with NaN holds. The magnitude check
  // therefore refuses it first, which is why the message differs from the one for infinity.
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Low magnitude embedding: nan"));
  EXPECT_TRUE(SpeakerUtilities::validateEmbedding(axis(4, 0), 0.1f));
}

TEST(ShouldAssignSpeaker, Bands) {
  struct Case {
    float distance, duration;
    AssignmentConfig config;
    bool assign, update;
    const char* reason;
  };
  // At distance 0.1 a segment is assigned even when it lasts 0.5 s, but it updates the speaker
  // only in the 4 s row. At 0.3 the same 0.5 s is too short to assign. At 0.6 the macOS preset
  // assigns without updating while the iOS one refuses, and NaN fails the comparisons and ends as
  // too far.
  const Case cases[] = {
      {0.1f, 0.5f, AssignmentConfig::macOS(), true, false, "Very high confidence match"},
      {0.1f, 4.0f, AssignmentConfig::macOS(), true, true, "Very high confidence match"},
      {0.6f, 5.0f, AssignmentConfig::macOS(), true, false, "Sufficient confidence and duration"},
      {0.6f, 5.0f, AssignmentConfig::iOS(), false, false, "Distance too far"},
      {0.4f, 5.0f, AssignmentConfig::current(), true, true, "Sufficient confidence and duration"},
      {0.3f, 0.5f, AssignmentConfig::macOS(), false, false, "Duration too short"},
      {std::nanf(""), 5.0f, AssignmentConfig::macOS(), false, false, "Distance too far"},
  };
  for (const auto& c : cases) {
    const auto d = SpeakerUtilities::shouldAssignSpeaker(c.distance, c.duration, c.config);
    EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
    EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
    EXPECT_EQ(d.reason, c.reason);
    // For the NaN row the confidence would be NaN too, which is not equal to itself, so the
    // comparison is left out.
    if (!std::isnan(c.distance)) {
      EXPECT_FLOAT_EQ(d.confidence, 1 - c.distance);
    }
  }
}

TEST(SpeakerCreation, ReasonsUseShortestFloatTexts) {
  LogLines log;
  auto config = AssignmentConfig::macOS();
  const auto tooShort =
      SpeakerUtilities::validateSpeakerCreation("1", std::nullopt, 2.5f, axis(4, 0), config);
  ASSERT_FALSE(tooShort.isSuccess());
  EXPECT_EQ(tooShort.reason(), "Duration 2.5 < minimum 4.0");
  // Five seconds pass the minimum of 4.0, so here it is the magnitude of 0.01 that fails.
  EXPECT_FALSE(SpeakerUtilities::createSpeaker("1", std::nullopt, 5, axis(4, 0, 0.01f), config));
  EXPECT_TRUE(log.contains("SpeakerUtilities",
                           "Failed to create speaker: Invalid embedding: failed quality checks"));
  // Without a name, one is built from the id. The vector of length 3 is scaled to length 1, and it
  // becomes the main embedding only, not a history entry.
  const auto speaker = SpeakerUtilities::createSpeaker("7", std::nullopt, 5, axis(4, 1, 3), config);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->name, "Speaker 7");
  EXPECT_EQ(speaker->currentEmbedding, axis(4, 1));
  EXPECT_TRUE(speaker->rawEmbeddings.empty());
}

TEST(FindClosestSpeaker, TiesKeepTheFirst) {
  const std::vector<Speaker> candidates = {Speaker("a", std::nullopt, axis(2, 0)),
                                           Speaker("b", std::nullopt, axis(2, 0))};
  // Both candidates are at distance 0, so a later one must be strictly closer to replace the
  // first. The order of the list therefore decides ties.
  const auto best = SpeakerUtilities::findClosestSpeaker(axis(2, 0), candidates);
  ASSERT_TRUE(best.speaker);
  EXPECT_EQ(best.speaker->id(), "a");
  // With no candidates the speaker is empty, so callers must test it before use.
  const auto none = SpeakerUtilities::findClosestSpeaker(axis(2, 0), {});
  EXPECT_FALSE(none.speaker);
  EXPECT_EQ(none.distance, kInf);
}

TEST(RawEmbeddingHistory, CapacityAndMerging) {
  // Times count from the clock's epoch rather than from now, so tests can compare them exactly.
  // Entry i lies at offset + i seconds, oldest first.
  auto list = [](int n, int offset) {
    std::vector<RawEmbedding> v;
    for (int i = 0; i < n; ++i) {
      v.emplace_back(foundation::UUID(), axis(4, 0),
                     std::chrono::system_clock::time_point(std::chrono::seconds(offset + i)));
    }
    return v;
  };
  const auto fifty = list(50, 0);
  auto added = SpeakerUtilities::addRawEmbedding(fifty, foundation::UUID(), axis(4, 1), {}, 50);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->updated.size(), 50u);
  EXPECT_EQ(added->updated.front().segmentId, fifty[1].segmentId);
  EXPECT_TRUE(added->shouldRecalculate);
  const auto sixty = list(60, 0);
  // An add removes at most one entry: 60 − 1 + 1 = 60. A history already over the limit is not cut
  // back to 50.
  added = SpeakerUtilities::addRawEmbedding(sixty, foundation::UUID(), axis(4, 1), {}, 50);
  EXPECT_EQ(added->updated.size(), 60u);

  // The times are 0 to 29 s and 100 to 129 s. The newest 50 of 60, newest first, run from 129 down
  // to 100 and then from 29 down to 10.
  const auto merged = SpeakerUtilities::mergeSpeakers(list(30, 0), 1, list(30, 100), 2, 50);
  ASSERT_EQ(merged.mergedRaw.size(), 50u);
  EXPECT_EQ(merged.mergedRaw.front().timestamp.time_since_epoch(), std::chrono::seconds(129));
  EXPECT_EQ(merged.mergedRaw.back().timestamp.time_since_epoch(), std::chrono::seconds(10));
  EXPECT_FLOAT_EQ(merged.mergedDuration, 3);
  const auto a = list(10, 100), b = list(10, 0);
  // Twenty entries fit, so a's list is followed by b's unsorted. The front is at 100 s although a
  // reaches 109 s, and the back is at 9 s although b starts at 0.
  const auto kept = SpeakerUtilities::mergeSpeakers(a, 1, b, 1, 50);
  EXPECT_EQ(kept.mergedRaw.front().segmentId, a.front().segmentId);
  EXPECT_EQ(kept.mergedRaw.back().segmentId, b.back().segmentId);

  // An unknown id leaves the list as it was, and shouldRecalculate stays false because there is
  // nothing new to average.
  const auto removal = SpeakerUtilities::removeRawEmbedding(b, foundation::UUID());
  EXPECT_FALSE(removal.removed);
  EXPECT_FALSE(removal.shouldRecalculate);
  EXPECT_EQ(removal.updated.size(), 10u);
}

TEST(AverageEmbeddings, SkipsOtherLengths) {
  // The divisor counts only the vectors used: (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3. The result is
  // not scaled to length 1.
  const auto mean = SpeakerUtilities::averageEmbeddings({{1, 2}, {3}, {3, 4}});
  ASSERT_TRUE(mean);
  EXPECT_EQ(*mean, (std::vector<float>{2, 3}));
  EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({}));
  // The first vector sets the length. When it is empty there is no mean, even if usable vectors
  // follow.
  EXPECT_FALSE(SpeakerUtilities::averageEmbeddings({{}, {1}}));
}

TEST(UpdateSpeakerWithSegment, ShortOrInvalidSegmentsGiveNothing) {
  const auto main = axis(4, 0);
  // The segment of 0.5 s is below the minimum of 1 s. The next call is long enough, but its
  // magnitude of 0.05 is too low.
  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(main, {}, 1, 0.5f, axis(4, 1),
                                                          foundation::UUID(), 0.9f, 1.0f));
  EXPECT_FALSE(SpeakerUtilities::updateSpeakerWithSegment(main, {}, 1, 2, axis(4, 1, 0.05f),
                                                          foundation::UUID(), 0.9f, 1.0f));
  const auto r = SpeakerUtilities::updateSpeakerWithSegment(main, {}, 1, 2, axis(4, 1, 5),
                                                            foundation::UUID(), 0.9f, 1.0f);
  ASSERT_TRUE(r);
  // The durations add up: 1 + 2 = 3. The segment's vector of length 5 is stored scaled to length
  // 1.
  EXPECT_FLOAT_EQ(r->updatedDuration, 3);
  ASSERT_EQ(r->updatedRawEmbeddings.size(), 1u);
  EXPECT_EQ(r->updatedRawEmbeddings[0].embedding, axis(4, 1));
  ASSERT_TRUE(r->updatedMainEmbedding);
  // With the factor 0.9 the old main vector on index 0 must still outweigh the new segment on
  // index 1.
  EXPECT_GT((*r->updatedMainEmbedding)[0], (*r->updatedMainEmbedding)[1]);
  EXPECT_FALSE(r->shouldRecalculate);
}

// ---- cleanEmbeddingsBySpeaker ----

ChunkEmbedding chunk(const std::string& id, double start, double end, std::vector<float> e) {
  ChunkEmbedding c;
  c.speakerId = id;
  c.startTimeSeconds = start;
  c.endTimeSeconds = end;
  c.embedding256 = std::move(e);
  return c;
}

// The cleaning tests take their vectors from the chunks, so a segment only supplies an id and a
// time span.
TimedSpeakerSegment segment(const std::string& id, float start, float end) {
  return TimedSpeakerSegment(id, {}, start, end, 1);
}

TEST(CleanEmbeddings, NeedsChunkEmbeddings) {
  LogLines log;
  DiarizationResult result;
  EXPECT_TRUE(SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 0, 0, 0.3f, 0, 1).empty());
  EXPECT_TRUE(log.contains(
      "SpeakerUtilities",
      "cleanEmbeddingsBySpeaker needs chunk embeddings; set exposeChunkEmbeddings = true"));
  // The list now exists but is empty. That also gives an empty result, so a caller cannot tell the
  // two cases apart by the map alone.
  result.chunkEmbeddings.emplace();
  EXPECT_TRUE(SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 0, 0, 0.3f, 0, 1).empty());
}

TEST(CleanEmbeddings, SimultaneousSpeakersHaveNoCleanSpeech) {
  DiarizationResult result;
  result.segments = {segment("1", 0, 10), segment("2", 0, 10)};
  result.chunkEmbeddings =
      std::vector<ChunkEmbedding>{chunk("1", 0, 10, axis(8, 0)), chunk("2", 0, 10, axis(8, 1))};
  // The speakers overlap for the full 10 s, so neither has a moment alone. Even a required total
  // of 0 does not let them through.
  EXPECT_TRUE(SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 0.5, 0, 0.3f, 0, 1).empty());
}

TEST(CleanEmbeddings, OutlierChunksAreDroppedAndMinChunksApplies) {
  DiarizationResult result;
  // Speaker 1 alone over 0–30 s; speaker 2 over 30–40 s.
  result.segments = {segment("1", 0, 30), segment("2", 30, 40)};
  auto near = axis(8, 0);
  near[1] = 0.1f;
  result.chunkEmbeddings =
      std::vector<ChunkEmbedding>{chunk("1", 0, 10, axis(8, 0)), chunk("1", 10, 20, near),
                                  chunk("1", 20, 30, axis(8, 5)), chunk("2", 30, 40, axis(8, 3))};
  // The vector near is about 0.005 from axis 0, well within 0.3. Axis 5 is at distance 1, so the
  // third chunk is the outlier.
  auto cleaned = SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1.0, 1.0, 0.3f, 0.5, 2);
  // This must stop the test if the key is absent, because cleaned["1"] below would insert an empty
  // vector and then be read out of bounds.
  ASSERT_TRUE(cleaned.count("1"));
  EXPECT_FALSE(cleaned.count("2"));  // one chunk only, below minChunks 2
  // The inliers are the first two chunks, each with a share of 10 s.
  auto expected = axis(8, 0);
  // Equal shares of 10 s mean equal weights, so a plain sum of the unit vectors will do; the final
  // normalization removes the common factor.
  for (std::size_t i = 0; i < 8; ++i) expected[i] += drovan::l2Normalized(near)[i];
  expected = drovan::l2Normalized(expected);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(cleaned["1"][i], expected[i], 1e-6f);
  // 20 s kept of 30 s total: a consensus of 0.7 refuses it.
  EXPECT_FALSE(
      SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1.0, 1.0, 0.3f, 0.7, 2).count("1"));
  // Speaker 1 has three chunks but only two inliers, so minChunks is compared with what is left
  // after the outliers are dropped.
  EXPECT_FALSE(
      SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1.0, 1.0, 0.3f, 0.5, 3).count("1"));
}

TEST(CleanEmbeddings, OverlappingWindowsShareTheSameCleanSeconds) {
  DiarizationResult result;
  result.segments = {segment("1", 0, 2)};
  // Two windows both covering the same 2 s: each gets 1 s. With minTotalCleanSpeech 2 (the
  // union) the speaker is accepted; 2.5 would need more than there is.
  result.chunkEmbeddings =
      std::vector<ChunkEmbedding>{chunk("1", 0, 5, axis(4, 0)), chunk("1", 0, 5, axis(4, 0))};
  EXPECT_TRUE(
      SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1.0, 2.0, 0.3f, 1.0, 1).count("1"));
  // If both windows were credited with the full 2 s, the total would be 4 s and pass 2.5. Sharing
  // the time prevents that double counting.
  EXPECT_FALSE(SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1.0, 2.5, 0.3f, 0, 1).count("1"));
  // Partly overlapping windows: the speaker's speech from 0 to 4 s, windows 0–3 and 1–4. The
  // shares are 0–1 (1 s) + half of 1–3 = 2 s each, 4 s in all.
  result.segments = {segment("1", 0, 4)};
  result.chunkEmbeddings =
      std::vector<ChunkEmbedding>{chunk("1", 0, 3, axis(4, 0)), chunk("1", 1, 4, axis(4, 1))};
  // Axis 0 and axis 1 are at distance 1, so a limit of 2 keeps both chunks. The total of exactly 4
  // s meets the minimum, and equal shares give (0.5, 0.5), which normalizes to sqrt(0.5) in both
  // places.
  const auto cleaned = SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 0, 4.0, 2.0f, 1.0, 1);
  ASSERT_TRUE(cleaned.count("1"));
  EXPECT_NEAR(cleaned.at("1")[0], std::sqrt(0.5f), 1e-6f);
  EXPECT_NEAR(cleaned.at("1")[1], std::sqrt(0.5f), 1e-6f);
}

TEST(CleanEmbeddings, MixedSizesAreSkippedWithAWarning) {
  LogLines log;
  DiarizationResult result;
  result.segments = {segment("1", 0, 20)};
  result.chunkEmbeddings =
      std::vector<ChunkEmbedding>{chunk("1", 0, 10, axis(4, 0)), chunk("1", 10, 20, axis(5, 0))};
  // Vectors of 4 and 5 values cannot be averaged together, so the speaker is left out altogether,
  // although both chunks have 10 s of clean speech.
  EXPECT_TRUE(SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1, 1, 0.3f, 0, 1).empty());
  EXPECT_TRUE(log.contains("SpeakerUtilities", "Mixed embedding sizes for speaker 1; skipping"));
}

}  // namespace
}  // namespace speaker_utilities_test
