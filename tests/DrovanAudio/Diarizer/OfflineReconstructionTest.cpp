/*
 * Feeds hand-built slot activities, slot-to-cluster assignments and centroids to the
 * reconstruction and checks the speaker turns that come out. A turn depends on three inputs
 * together: the activities of a frame sum to the number of speakers due, the assignments turn slot
 * activity into cluster votes, and the centroids supply the embeddings. Cluster k is reported as
 * speaker S(k+1). Later cases switch on one post-processing option at a time through the public
 * config, so each expectation can be worked out by hand from frame indices times the frame
 * duration.
 */
#include <gtest/gtest.h>

#include "Diarizer/Offline/OfflineReconstruction.h"
#include "LogLines.h"

namespace offline_reconstruction_test {
namespace {

using diarizertest::LogLines;
using drovan::OfflineReconstruction;
using drovan::SegmentationOutput;
using Frames = std::vector<std::vector<float>>;

// One window of `frames` frames of F seconds; `active(j)` gives the three slot activities.
SegmentationOutput window(int frames, double F,
                          const std::function<std::vector<float>(int)>& active, double offset = 0) {
  // Weights are indexed chunk, frame, slot. The counts are set by hand and have to agree with the
  // vectors: one chunk, `frames` rows, three slots in each row.
  SegmentationOutput s;
  Frames weights;
  for (int j = 0; j < frames; ++j) weights.push_back(active(j));
  s.speakerWeights = {weights};
  s.numChunks = 1;
  s.numFrames = frames;
  s.numSpeakers = 3;
  s.chunkOffsets = {offset};
  s.frameDuration = F;
  return s;
}

// The three axes are orthogonal unit vectors, so the cosine of an embedding with centroid k is
// simply its component k divided by its length.
const std::vector<std::vector<double>> kCentroids = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

TEST(OfflineReconstructionTest, OneSpeakerOneTurn) {
  const OfflineReconstruction r;
  // Ten active frames of 0.2 s make a turn from 0 to 2.0 s; the remaining 2 s are silent and must
  // not extend it.
  const auto s = window(20, 0.2, [](int j) { return std::vector<float>{j < 10 ? 1.0f : 0, 0, 0}; });
  // An assignment row has one entry per slot. The value -2 marks a slot without a cluster, so only
  // slot 0 can vote here.
  const auto segments = r.reconstruct(s, {{0, -2, -2}}, {{1, 0, 0}});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speakerId, "S1");
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, 0);
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, 2.0f);
  EXPECT_FLOAT_EQ(segments[0].qualityScore, 1.0f);
  EXPECT_EQ(segments[0].embedding, (std::vector<float>{1, 0, 0}));
  // With a frame duration of zero no frame has a length, and the result is an empty list rather
  // than zero-length turns.
  auto degenerate = s;
  degenerate.frameDuration = 0;
  EXPECT_TRUE(r.reconstruct(degenerate, {{0, -2, -2}}, {{1, 0, 0}}).empty());
}

TEST(OfflineReconstructionTest, SpeakerCountRoundsHalfToEvenAndFillsWithUnvotedClusters) {
  const OfflineReconstruction r;
  // 0.75 is exact in a float, so 1 + 0.75 + 0.75 is a true tie at 2.5. Half-to-even gives 2, where
  // rounding half up would give 3.
  for (float other : {0.7f, 0.75f}) {  // sums 2.4 and 2.5: both two speakers
    const auto s = window(20, 0.1, [&](int) { return std::vector<float>{1.0f, other, other}; });
    // Only slot 0 has a cluster, number 1, so cluster 1 gets the sole votes although two speakers
    // are due. The second place is filled from clusters 0 and 2, and 0 wins; having no votes, its
    // turn has quality 0.
    const auto segments = r.reconstruct(s, {{1, -2, -2}}, kCentroids);
    ASSERT_EQ(segments.size(), 2u) << other;
    EXPECT_EQ(segments[0].speakerId, "S1");  // the lowest unvoted cluster
    EXPECT_EQ(segments[1].speakerId, "S2");
    EXPECT_FLOAT_EQ(segments[0].qualityScore, 0.0f);
  }
}

TEST(OfflineReconstructionTest, OverlappingWindowsVoteTogether) {
  const OfflineReconstruction r;
  SegmentationOutput s;
  const Frames ones(20, std::vector<float>{1, 0, 0});
  s.speakerWeights = {ones, ones};
  s.numChunks = 2;
  s.numFrames = 20;
  // The windows cover 0 to 2 s and 1 to 3 s. Between 1 and 2 s both clusters hold one equal vote,
  // so the tie decides that S1 runs to 2.0 s and S2 keeps only the last second.
  s.chunkOffsets = {0, 1.0};
  s.frameDuration = 0.1;
  // The same voice is cluster 0 in the first window and 1 in the second: one speaker at a
  // time, so the overlap goes to the cluster with more votes (the lower on a tie).
  const auto segments = r.reconstruct(s, {{0, -2, -2}, {1, -2, -2}}, kCentroids);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speakerId, "S1");
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, 2.0f);
  EXPECT_EQ(segments[1].speakerId, "S2");
  EXPECT_FLOAT_EQ(segments[1].startTimeSeconds, 2.0f);
  EXPECT_FLOAT_EQ(segments[1].endTimeSeconds, 3.0f);
}

TEST(OfflineReconstructionTest, ShortGapsMergeOnlyWithinASpeaker) {
  OfflineReconstruction r;
  r.config.postProcessing.minGapDurationSeconds = 0.5;
  // Frame 20 is silent, a 0.1 s hole that is below the 0.5 s limit, so S1 stays one turn. From
  // frame 45 (4.5 s) two slots are active and S2 overlaps S1 without being joined to it.
  const auto s = window(60, 0.1, [](int j) {
    return std::vector<float>{j == 20 ? 0.0f : 1.0f, j >= 45 ? 1.0f : 0.0f, 0};
  });
  const auto segments = r.reconstruct(s, {{0, 1, -2}}, kCentroids);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speakerId, "S1");
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, 0);
  EXPECT_NEAR(segments[0].endTimeSeconds, 6.0, 1e-6);
  EXPECT_EQ(segments[1].speakerId, "S2");
  EXPECT_NEAR(segments[1].startTimeSeconds, 4.5, 1e-6);
}

TEST(OfflineReconstructionTest, ExclusiveSegmentsDropOrTrimOverlaps) {
  OfflineReconstruction r;
  r.config.postProcessing.exclusiveSegments = true;
  // The raw turns are S1 from 0 to 4 s, S2 from 1 to 3 s and S3 from 3 to 6 s. S2 lies wholly
  // inside S1 and vanishes; S3 loses only its first second.
  const auto s = window(60, 0.1, [](int j) {
    return std::vector<float>{j < 40 ? 1.0f : 0.0f, j >= 10 && j < 30 ? 1.0f : 0.0f,
                              j >= 30 ? 1.0f : 0.0f};
  });
  const auto segments = r.reconstruct(s, {{0, 1, 2}}, kCentroids);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speakerId, "S1");
  EXPECT_EQ(segments[1].speakerId, "S3");
  EXPECT_NEAR(segments[1].startTimeSeconds, 4.0, 1e-6);  // trimmed to the previous end
  EXPECT_NEAR(segments[1].endTimeSeconds, 6.0, 1e-6);
  // Trimming also lowers the quality by the share that is kept: 2 s of the original 3 s turn.
  EXPECT_NEAR(segments[1].qualityScore, 2.0 / 3.0, 1e-6);
}

TEST(OfflineReconstructionTest, ZeroVoteSpansAreReembedded) {
  OfflineReconstruction r;
  r.config.zeroVoteReembed.enabled = true;
  // Slot 1 talks alone from 2 s to 4 s but has no cluster: a zero-vote span.
  const auto s = window(40, 0.1, [](int j) {
    return std::vector<float>{j < 20 ? 1.0f : 0.0f, j >= 20 ? 1.0f : 0.0f, 0};
  });
  std::vector<std::pair<double, double>> calls;
  LogLines log;
  const auto segments = r.reconstruct(s, {{0, -2, -2}}, kCentroids, [&](double a, double b) {
    calls.emplace_back(a, b);
    // The vector has length √0.86 ≈ 0.927, which gives the logged cosines 0.1/0.927 = 0.108, 0.216
    // and 0.970. The third is the highest, so the span goes to S3.
    return std::optional<std::vector<float>>({0.1f, 0.2f, 0.9f});
  });
  // The 20 adjacent zero-vote frames reach the callback as one span, not frame by frame.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NEAR(calls[0].first, 2.0, 1e-9);
  EXPECT_NEAR(calls[0].second, 4.0, 1e-9);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].speakerId, "S3");
  EXPECT_TRUE(log.contains("OfflineReconstruction",
                           "Zero-vote re-embed [2.00s\u20134.00s]: assigned S3 (cosines [0.108, "
                           "0.216, 0.970])"));
  // A failed embedding keeps the tie-break cluster (S1 continues).
  const auto kept =
      r.reconstruct(s, {{0, -2, -2}}, kCentroids, [](double, double) { return std::nullopt; });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NEAR(kept[0].endTimeSeconds, 4.0, 1e-6);
  // Spans shorter than the minimum are not re-embedded.
  r.config.zeroVoteReembed.minDurationSeconds = 2.5;
  // The list still holds the span from the first run, so it has to be emptied before it can show
  // that the 2 s span stayed below the 2.5 s minimum.
  calls.clear();
  r.reconstruct(s, {{0, -2, -2}}, kCentroids, [&](double a, double b) {
    calls.emplace_back(a, b);
    return std::nullopt;
  });
  EXPECT_TRUE(calls.empty());
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesSegments) {
  std::vector<drovan::TimedSpeakerSegment> segments;
  segments.emplace_back("S1", std::vector<float>{1, 0}, 0.f, 1.f, 1.f);
  segments.emplace_back("S1", std::vector<float>{0, 1}, 1.f, 2.f, 1.f);
  segments.emplace_back("S2", std::vector<float>{2, 2}, 0.f, 1.f, 1.f);
  // Embeddings are averaged component by component for each speaker and not scaled to unit length:
  // S1 becomes {0.5, 0.5}, while the single S2 vector {2, 2} comes back unchanged.
  const auto database = OfflineReconstruction::speakerDatabase(segments);
  EXPECT_EQ(database.at("S1"), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(database.at("S2"), (std::vector<float>{2, 2}));
}

}  // namespace
}  // namespace offline_reconstruction_test
