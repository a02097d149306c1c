/*
 * Runs OfflineClusteringStage on a hand-built recording of five windows and checks speaker labels,
 * segment times, the JSON export and the handling of missing or NaN input. The helpers build on
 * each other: voice makes a vector, embedding wraps it with times and weights, and abab arranges
 * seven of them over the windows. Each test takes a fresh stage and recording, then changes only
 * the setting or embedding it is about.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "Diarizer/Offline/OfflineClusteringStage.h"
#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Speakers/SpeakerUtilities.h"
#include "LogLines.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"

namespace offline_clustering_stage_test {
namespace {

using diarizertest::LogLines;
using drovan::OfflineClusteringStage;
using drovan::OfflineDiarizationError;
using drovan::PreparedDiarization;
using drovan::TimedEmbedding;

constexpr double kF = 0.2;
constexpr int kFrames = 10;

// Different axes give orthogonal vectors, while the wobble moves a vector only slightly off its
// axis: 0 against 0.2 on the same axis still has a cosine of about 0.98. The axis must not be 100,
// because the wobble would overwrite the 1.
std::vector<float> voice(int axis, float wobble = 0) {
  std::vector<float> v(256, 0.0f);
  v[static_cast<std::size_t>(axis)] = 1.0f;
  v[100] = wobble;
  return v;
}

// Covers one whole window, with endFrame inclusive: chunk 3 runs over frames 0 to 9, from 6 s to 8
// s. The axis must be below 128, as it also picks the rho128 entry that keeps the voices apart
// there.
TimedEmbedding embedding(int chunk, int slot, int axis, float wobble = 0) {
  TimedEmbedding t;
  t.chunkIndex = chunk;
  t.speakerIndex = slot;
  t.startFrame = 0;
  t.endFrame = kFrames - 1;
  t.frameWeights.assign(kFrames, 1.0f);
  t.startTime = chunk * kFrames * kF;
  t.endTime = t.startTime + kFrames * kF;
  t.embedding256 = voice(axis, wobble);
  t.rho128.assign(128, 0.0);
  t.rho128[static_cast<std::size_t>(axis)] = 12.0;
  return t;
}

// Windows of 2 s side by side: A, B, A, B; then a window where A, B and a third voice close to
// A talk at once.
PreparedDiarization abab() {
  PreparedDiarization p;
  auto& s = p.segmentation;
  s.numChunks = 5;
  s.numFrames = kFrames;
  s.frameDuration = kF;
  for (int k = 0; k < 5; ++k) {
    s.chunkOffsets.push_back(k * kFrames * kF);
    // In the first four windows the talker is in slot 0 whichever voice it is, so the slot number
    // alone cannot tell A from B; only the embeddings can.
    const std::vector<float> slots =
        k < 4 ? std::vector<float>{1, 0, 0} : std::vector<float>{1, 1, 1};
    s.speakerWeights.push_back(std::vector<std::vector<float>>(kFrames, slots));
  }
  // Even windows get voice A and odd ones B. The order of these pushes matters: the tests address
  // entries 2, 4, 5 and 6 by index.
  for (int k = 0; k < 4; ++k) p.timedEmbeddings.push_back(embedding(k, 0, k % 2, 0.01f * k));
  p.timedEmbeddings.push_back(embedding(4, 0, 0));
  p.timedEmbeddings.push_back(embedding(4, 1, 1));
  p.timedEmbeddings.push_back(embedding(4, 2, 0, 0.2f));
  p.prepareWallSeconds = 1.0;
  p.segmentationSeconds = 0.25;
  p.embeddingExtractionSeconds = 0.25;
  return p;
}

OfflineClusteringStage stage() {
  OfflineClusteringStage s;
  // One value for each of the 128 rho128 dimensions.
  s.psi.assign(128, 20.0);
  return s;
}

TEST(OfflineClusteringStageTest, TwoAlternatingSpeakers) {
  auto s = stage();
  s.config.exposeChunkEmbeddings = true;
  const auto result = s.cluster(abab());
  // At least four, not exactly four, since the crowded last window may add segments of its own.
  ASSERT_GE(result.segments.size(), 4u);
  const char* expected[] = {"S1", "S2", "S1", "S2"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(result.segments[static_cast<std::size_t>(i)].speakerId, expected[i]) << i;
    EXPECT_NEAR(result.segments[static_cast<std::size_t>(i)].startTimeSeconds, 2.0 * i, 1e-5);
  }
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  ASSERT_TRUE(result.chunkEmbeddings);
  ASSERT_EQ(result.chunkEmbeddings->size(), 7u);
  // Entries 4 to 6 are the last window's slots 0 to 2, so A and B must keep the labels they earned
  // when talking alone.
  EXPECT_EQ((*result.chunkEmbeddings)[4].speakerId, "S1");
  EXPECT_EQ((*result.chunkEmbeddings)[5].speakerId, "S2");
  // The third voice of the last window has no cluster left: no speaker, never "S-1".
  EXPECT_EQ((*result.chunkEmbeddings)[6].speakerId, "");
  const auto cleaned = drovan::SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 0, 0, 2.0f, 0, 1);
  EXPECT_EQ(cleaned.count("S-1"), 0u);
  ASSERT_TRUE(result.timings);
  EXPECT_GE(result.timings->postProcessingSeconds, 0);
  EXPECT_EQ(result.timings->segmentationSeconds, 0.25);
}

TEST(OfflineClusteringStageTest, ExportWritesEveryEmbeddingWithItsCluster) {
  foundation::TemporaryDirectory temp;
  const auto path = temp.path() / "embeddings.json";
  { std::ofstream(path) << "an older, longer file that the export replaces entirely"; }
  auto s = stage();
  s.config.exportSettings.embeddingsPath = path.string();
  LogLines log;
  s.cluster(abab());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // prefix of the file.
  EXPECT_EQ(json.rfind("[{\"chunkIndex\":0,\"speakerIndex\":0,\"startFrame\":0,\"endFrame\":9,", 0),
            0u);
  // The closing bracket ties the −2 to the last entry, the third voice that got no cluster.
  EXPECT_NE(json.find("\"cluster\":-2}]"), std::string::npos);
  EXPECT_TRUE(log.contains("OfflineDiarizer", "Exported 7 embeddings to " + path.string()));

  auto withNan = abab();
  // JSON has no way to write NaN, so a single bad value must make the export fail, and cluster has
  // to pass that error on to its caller.
  withNan.timedEmbeddings[2].embedding256[7] = std::nanf("");
  EXPECT_THROW(s.cluster(withNan), foundation::JsonError);
}

TEST(OfflineClusteringStageTest, NoEmbeddingsOneEmbeddingAndNonFiniteOnes) {
  auto s = stage();
  PreparedDiarization empty;
  // Caught by hand rather than with EXPECT_THROW, because the error's case is checked too.
  try {
    s.cluster(empty);
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
  auto one = abab();
  // The segmentation still spans five windows; only the embeddings shrink to one, which must be
  // enough to form a speaker.
  one.timedEmbeddings.resize(1);
  const auto single = s.cluster(one);
  ASSERT_FALSE(single.segments.empty());
  EXPECT_EQ(single.segments[0].speakerId, "S1");

  LogLines log;
  auto allNan = abab();
  // With a NaN in every embedding the filter would leave nothing. The expected 7/7 shows that the
  // stage then goes on with the whole set instead of throwing.
  for (auto& t : allNan.timedEmbeddings) t.embedding256[3] = std::nanf("");
  s.cluster(allNan);
  EXPECT_TRUE(log.contains("OfflineDiarizer", "Clustering will use 7/7 embeddings (NaN filtered)"));
}

TEST(OfflineClusteringStageTest, SpeakerCountConstraintsReclusterAndAssignToNearest) {
  auto s = stage();
  // Forces the two clear voices into one cluster. Unlike the unconstrained run, the third voice
  // must now get a label as well.
  s.config.clustering.numSpeakers = 1;
  s.config.exposeChunkEmbeddings = true;
  const auto result = s.cluster(abab());
  // The windows of both voices are still there, now all one speaker's.
  ASSERT_GE(result.segments.size(), 1u);
  EXPECT_NEAR(result.segments.front().startTimeSeconds, 0.0, 1e-5);
  // Five windows of 2 s end at 10 s, so merging the speakers must not lose the last window.
  EXPECT_NEAR(result.segments.back().endTimeSeconds, 10.0, 1e-5);
  for (const auto& segment : result.segments) EXPECT_EQ(segment.speakerId, "S1");
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 1u);
  // Every embedding, the third voice of the last window included, goes to the one centroid.
  ASSERT_TRUE(result.chunkEmbeddings);
  ASSERT_EQ(result.chunkEmbeddings->size(), 7u);
  for (const auto& chunk : *result.chunkEmbeddings) EXPECT_EQ(chunk.speakerId, "S1");
}

}  // namespace
}  // namespace offline_clustering_stage_test
