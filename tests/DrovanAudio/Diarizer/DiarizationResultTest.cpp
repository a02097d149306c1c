/*
 * Checks the records a diarization run returns: stage timings with their derived totals, chunk
 * embeddings and timed segments. The JSON tests write a record, read it back and then remove keys
 * to show that reading is strict.
 */
#include <gtest/gtest.h>

#include "Diarizer/Results/DiarizationResult.h"
#include "foundation/JsonError.h"

namespace diarization_result_test {
namespace {

using drovan::ChunkEmbedding;
using drovan::PipelineTimings;

TEST(PipelineTimingsTest, TotalsPercentagesAndBottleneck) {
  const PipelineTimings zero(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(zero.totalProcessingSeconds, 0);
  EXPECT_TRUE(zero.stagePercentages().empty());
  // With all stages at zero the first one is named, while the percentages stay empty, as there is
  // no total to divide by.
  EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

  // Inference covers the three middle stages, 2 + 3 + 3 = 8, and the overall total adds 1 + 0 + 1
  // to reach 10.
  const PipelineTimings t(1, 0, 2, 3, 3, 1);
  EXPECT_EQ(t.totalInferenceSeconds, 8);
  EXPECT_EQ(t.totalProcessingSeconds, 10);
  const auto p = t.stagePercentages();
  EXPECT_DOUBLE_EQ(p.at("Model Compilation"), 10);
  EXPECT_DOUBLE_EQ(p.at("Audio Loading"), 0);
  EXPECT_DOUBLE_EQ(p.at("Segmentation"), 20);
  EXPECT_DOUBLE_EQ(p.at("Embedding Extraction"), 30);
  EXPECT_DOUBLE_EQ(p.at("Speaker Clustering"), 30);
  EXPECT_DOUBLE_EQ(p.at("Post Processing"), 10);
  // Embedding and clustering tie at 3; the earlier stage wins.
  EXPECT_EQ(t.bottleneckStage(), "Embedding Extraction");
}

TEST(PipelineTimingsTest, KeyedFormKeepsStoredTotals) {
  PipelineTimings t(1, 0.5, 2, 3, 3, 1);
  // Reading must restore this value, not recompute it from the stages, which add up to 10.5.
  t.totalProcessingSeconds = 99;  // not what the stages add up to
  const auto json = t.toJson();
  EXPECT_EQ(json.find("{\"modelCompilationSeconds\":1,\"audioLoadingSeconds\":0.5"), 0u) << json;
  const auto back = PipelineTimings::fromJson(json);
  EXPECT_EQ(back.totalProcessingSeconds, 99);
  EXPECT_EQ(back.totalInferenceSeconds, 8);
  EXPECT_EQ(back.audioLoadingSeconds, 0.5);
  EXPECT_THROW(PipelineTimings::fromJson("{\"modelCompilationSeconds\":1}"), foundation::JsonError);
}

TEST(ChunkEmbeddingTest, KeyedFormRequiresEveryKey) {
  ChunkEmbedding e;
  e.speakerId = "2";
  e.chunkIndex = 3;
  e.speakerIndex = 1;
  e.startTimeSeconds = 30.5;
  e.endTimeSeconds = 32;
  e.embedding256 = {0.1f, -2.0f};
  const auto json = e.toJson();
  EXPECT_EQ(json,
            "{\"speakerId\":\"2\",\"chunkIndex\":3,\"speakerIndex\":1,\"startTimeSeconds\":30.5,"
            "\"endTimeSeconds\":32,\"embedding256\":[0.1,-2],\"rho128\":[]}");
  const auto back = ChunkEmbedding::fromJson(json);
  EXPECT_EQ(back.embedding256, e.embedding256);
  EXPECT_TRUE(back.rho128.empty());
  // Cuts the text before the last key and closes the object again, so it stays well-formed JSON
  // and only the missing key can cause the error. Even an empty list must be written out.
  std::string missing = json.substr(0, json.find(",\"rho128\"")) + "}";
  EXPECT_THROW(ChunkEmbedding::fromJson(missing), foundation::JsonError);
}

TEST(TimedSpeakerSegmentTest, DurationMayBeNegativeAndIdsDiffer) {
  const drovan::TimedSpeakerSegment a("1", {}, 3.5f, 2.0f, 1);
  const drovan::TimedSpeakerSegment b("1", {}, 3.5f, 2.0f, 1);
  EXPECT_FLOAT_EQ(a.durationSeconds(), -1.5f);
  // Equal constructor arguments still give different ids, so an id identifies the object, not its
  // contents.
  EXPECT_FALSE(a.id == b.id);
}

}  // namespace
}  // namespace diarization_result_test
