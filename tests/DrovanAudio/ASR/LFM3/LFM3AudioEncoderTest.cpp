#include <gtest/gtest.h>

#include <functional>

#include "ASR/LFM3/LFM3AudioCoreMLEncoder.h"
#include "ASR/LFM3/LFM3AudioEncoderPlanner.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "LFM3TestModels.h"
#include "audio/TestAudio.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

using test_support::audio::TempDir;

// Frame t of every bin holds t + 1, so that copied columns can be told apart.
std::vector<float> numberedFrames(int frames, int first = 0) {
  std::vector<float> mel(128 * static_cast<std::size_t>(frames));
  for (int b = 0; b < 128; ++b) {
    for (int t = 0; t < frames; ++t) mel[b * frames + t] = static_cast<float>(first + t + 1);
  }
  return mel;
}

std::vector<float> ones(int lead, int count, int length) {
  std::vector<float> mask(length, 0.0f);
  for (int i = lead; i < lead + count; ++i) mask[i] = 1.0f;
  return mask;
}

TEST(LFM3AudioEncoderPlannerTest, FirstFinalCallMasksAndRows) {
  LFM3AudioEncoderPlanner planner(12);
  const auto calls = planner.push(numberedFrames(8), 8, true);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].m1, ones(4, 4, 52));
  EXPECT_EQ(calls[0].m2, ones(2, 2, 26));
  EXPECT_EQ(calls[0].outputRows, 1);
  EXPECT_EQ(calls[0].mel.size(), 128u * 104);
  EXPECT_EQ(calls[0].mel[7], 0.0f);  // no context: zero lead
  EXPECT_EQ(calls[0].mel[8], 1.0f);
  EXPECT_TRUE(planner.finished);
  EXPECT_TRUE(planner.push(numberedFrames(8), 8, true).empty());
}

TEST(LFM3AudioEncoderPlannerTest, BlocksContextAndTheFinalCall) {
  // Exactly one block, final: one final call, not a block and an empty call.
  LFM3AudioEncoderPlanner exact(12);
  const auto one = exact.push(numberedFrames(96), 96, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].outputRows, 12);

  // A block, then a final push of nothing: one more call that keeps no row.
  LFM3AudioEncoderPlanner live(12);
  const auto first = live.push(numberedFrames(100), 100, false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].outputRows, 12);
  EXPECT_EQ(live.pending.frames, 4);
  const auto last = live.push({}, 0, true);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].outputRows, 1);  // the 4 waiting frames
  // Its context is frames 88 ... 95 of the first block; m1 counts context and new frames.
  EXPECT_EQ(last[0].mel[0], 89.0f);
  EXPECT_EQ(last[0].mel[7], 96.0f);
  EXPECT_EQ(last[0].mel[8], 97.0f);
  EXPECT_EQ(last[0].m1, ones(0, 6, 52));

  LFM3AudioEncoderPlanner drained(12);
  drained.push(numberedFrames(96), 96, false);
  const auto empty = drained.push({}, 0, true);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].outputRows, 0);

  // Kept rows add up to ceil(frames / 8) over any split.
  for (int piece : {1, 7, 8, 50, 96, 200}) {
    LFM3AudioEncoderPlanner planner(12);
    int rows = 0, sent = 0;
    while (sent < 437) {
      const int count = std::min(piece, 437 - sent);
      for (const auto& call : planner.push(numberedFrames(count, sent), count, false)) {
        rows += call.outputRows;
      }
      sent += count;
    }
    for (const auto& call : planner.push({}, 0, true)) rows += call.outputRows;
    EXPECT_EQ(rows, 55) << piece;
  }
}

TEST(LFM3AudioEncoderPlannerTest, AttentionReachesThe31RowsBefore) {
  LFM3AudioEncoderPlanner planner(12);
  const auto allowed = [](const LFM3AudioEncoderCall& call, int j, int k) {
    return call.mask[j * 43 + k] == 0.0f;
  };
  const auto calls = planner.push(numberedFrames(96 * 4), 96 * 4, false);
  ASSERT_EQ(calls.size(), 4u);
  for (int j = 0; j < 12; ++j) {
    for (int k = 0; k < 43; ++k) {
      // First call: no cache, this call's rows up to itself.
      EXPECT_EQ(allowed(calls[0], j, k), k >= 31 && k - 31 <= j) << j << "," << k;
      // After 36 rows: cache columns j ... 30 and this call's rows up to itself.
      EXPECT_EQ(allowed(calls[3], j, k), (k >= j && k <= 30) || (k >= 31 && k - 31 <= j))
          << j << "," << k;
    }
  }
  for (float v : calls[0].mask) ASSERT_TRUE(v == 0.0f || v == -30000.0f);
}

std::map<int, std::shared_ptr<coreml::MLModel>> loadEncoder(const TempDir& dir,
                                                            const std::vector<int>& keys) {
  std::map<int, std::shared_ptr<coreml::MLModel>> functions;
  for (const int key : keys) {
    functions[key] =
        LFM3AudioModels::loadModel("AudioEncoder-fp16", dir.path(), "n" + std::to_string(key),
                                   coreml::MLComputeUnits::cpuOnly);
  }
  return functions;
}

// (N + calls so far, valid m1 count) of every row.
std::vector<std::pair<float, float>> rowsOf(const std::vector<std::uint16_t>& embeddings) {
  std::vector<std::pair<float, float>> rows;
  for (std::size_t at = 0; at < embeddings.size(); at += 2048) {
    rows.emplace_back(coreml::halfToFloat(embeddings[at]), coreml::halfToFloat(embeddings[at + 1]));
  }
  return rows;
}

TEST(LFM3AudioCoreMLEncoderTest, OfflineSegmentsPickTheFunctionAndCarryState) {
  TempDir dir;
  lfm3_test::writeEncoder(dir.path(), {12, 96, 375});
  LFM3AudioCoreMLEncoder encoder(loadEncoder(dir, {12, 96, 375}));

  struct Case {
    int frames;
    std::vector<std::pair<float, float>> rows;  // distinct (value, count) runs
    std::vector<int> runLengths;
  };
  const Case cases[] = {
      {766, {{96, 383}}, {96}},
      {767, {{96, 384}}, {96}},
      {769, {{375, 385}}, {97}},
      // 40 s: 3 000 frames in a first call, then 999 frames after 8 of context.
      {3999, {{375, 1500}, {376, 504}}, {375, 125}},
  };
  for (const auto& c : cases) {
    for (int again = 0; again < 2; ++again) {  // each segment starts from zero state
      const auto rows = rowsOf(encoder.encode(numberedFrames(c.frames), c.frames));
      std::size_t at = 0;
      for (std::size_t run = 0; run < c.rows.size(); ++run) {
        for (int r = 0; r < c.runLengths[run]; ++r, ++at) {
          ASSERT_LT(at, rows.size());
          ASSERT_EQ(rows[at], c.rows[run]) << c.frames << " frames, row " << at;
        }
      }
      EXPECT_EQ(at, rows.size()) << c.frames;
    }
  }

  // Live calls on "n12" carry the state from call to call and alternate the output sets.
  encoder.resetStates();
  LFM3AudioEncoderPlanner planner(12);
  std::vector<std::uint16_t> live;
  const int flipBefore = encoder.flip();
  encoder.run(planner.push(numberedFrames(96 * 3), 96 * 3, false), 12, live);
  EXPECT_NE(encoder.flip(), flipBefore);
  const auto liveRows = rowsOf(live);
  ASSERT_EQ(liveRows.size(), 36u);
  EXPECT_EQ(liveRows[0].first, 12.0f);
  EXPECT_EQ(liveRows[12].first, 13.0f);
  EXPECT_EQ(liveRows[35].first, 14.0f);
}

TEST(LFM3AudioCoreMLEncoderTest, Errors) {
  TempDir dir;
  lfm3_test::writeEncoder(dir.path(), {12, 96});
  const auto text = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const platform::Error& e) {
      return e.description();
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(text([] { LFM3AudioCoreMLEncoder({}); }),
            "LFM3-Audio model not found: AudioEncoder functions");
  LFM3AudioCoreMLEncoder encoder(loadEncoder(dir, {12}));
  std::vector<std::uint16_t> out;
  EXPECT_EQ(text([&] { encoder.run({}, 96, out); }),
            "LFM3-Audio model not found: AudioEncoder function n96");
  // Only the live function: offline segments use it.
  EXPECT_EQ(encoder.encode(numberedFrames(8), 8).size(), 2048u);

  LFM3AudioEncoderCall wrong;
  wrong.mel.resize(5);
  EXPECT_EQ(text([&] { encoder.run({wrong}, 12, out); }),
            "LFM3-Audio processing failed: encoder input size 5 != 13312");

  TempDir shortDir;
  lfm3_test::writeEncoder(shortDir.path(), {12}, 1);
  EXPECT_EQ(text([&] { LFM3AudioCoreMLEncoder(loadEncoder(shortDir, {12})); }),
            "Invalid LFM3-Audio model: emb holds 22528 values, expected at least 24576");
}

}  // namespace
}  // namespace drovan
