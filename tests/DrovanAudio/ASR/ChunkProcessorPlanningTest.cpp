#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "ASR/Parakeet/ChunkProcessor.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"

namespace drovan {
namespace {

using Decision = ChunkProcessor::ChunkStartDecision;
using Window = ChunkProcessor::PlannedWindow;
using Frames = ChunkProcessor::WindowFrames;

ChunkProcessor processorOver(std::vector<float> samples) {
  const auto n = static_cast<std::int64_t>(samples.size());
  return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), n);
}

std::vector<std::int64_t> starts(const std::vector<Decision>& decisions) {
  std::vector<std::int64_t> out;
  for (const auto& d : decisions) out.push_back(d.start);
  return out;
}

// The plan process() makes for a bundle of `version` (or none) without encoder ladder.
std::vector<Window> plan(const ChunkProcessor& p, bool mel, std::optional<AsrModelVersion> version,
                         bool ladder = false) {
  const auto g = p.windowGeometry(mel, version);
  const bool groupA = version && AsrModelVersions::isV3Family(*version);
  const auto decisions = (!mel && groupA) ? p.planChunkStarts(g.windowSamples, g.strideSamples,
                                                              g.warmupSamples > 0, ladder)
                                          : p.uniformChunkStarts(g.strideSamples);
  const bool trim = groupA || version == AsrModelVersion::tdtJa;
  return p.planWindows(decisions, g, trim ? p.trailingSilenceTrimmedEnd() : p.totalSamples(), trim,
                       ladder);
}

TEST(ChunkProcessorPlanningTest, GeometryAndStride) {
  auto p = processorOver(std::vector<float>(10, 0));
  EXPECT_EQ(p.windowGeometry(false, AsrModelVersion::v3),
            (ChunkProcessor::WindowGeometry{239360, 207360, 0, 0}));
  EXPECT_EQ(p.windowGeometry(true, AsrModelVersion::v2),
            (ChunkProcessor::WindowGeometry{238080, 206080, 1280, 0}));
  EXPECT_EQ(p.windowGeometry(true, std::nullopt).windowSamples, 238080);
  // A warm-up prefix only for group A versions without mel context.
  ChunkProcessor warm(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(10)), 10,
                      AppLogger("ChunkProcessor"), 2.0, 1280, 7);
  EXPECT_EQ(warm.windowGeometry(false, AsrModelVersion::covel).warmupSamples, 8960);
  EXPECT_EQ(warm.windowGeometry(false, AsrModelVersion::v2).warmupSamples, 0);
  EXPECT_EQ(warm.windowGeometry(true, AsrModelVersion::v3).warmupSamples, 0);
  // The overlap is at most half the window.
  EXPECT_EQ(p.strideSamples(12800), 6400);
  EXPECT_EQ(p.strideSamples(1280), 1280);
}

TEST(ChunkProcessorPlanningTest, V3WindowsOverAConstantSignal) {
  auto p = processorOver(std::vector<float>(600000, 0.1f));
  const auto g = p.windowGeometry(false, AsrModelVersion::v3);
  EXPECT_EQ(starts(p.planChunkStarts(g.windowSamples, g.strideSamples, false, false)),
            (std::vector<std::int64_t>{0, 207360, 414720}));
  const auto windows = plan(p, false, AsrModelVersion::v3);
  const std::vector<Window> expected{{0, 0, 0, 0, 239360, 239360, false},
                                     {1, 207360, 0, 0, 446720, 446720, false},
                                     {2, 414720, 53760, 0, 600000, 600000, true}};
  EXPECT_EQ(windows, expected);
  EXPECT_EQ(windows[2].readStart(), 360960);
  EXPECT_EQ(ChunkProcessor::windowFrames(windows[0]), (Frames{0, 187}));
  EXPECT_EQ(ChunkProcessor::windowFrames(windows[1]), (Frames{162, 349}));
  EXPECT_EQ(ChunkProcessor::windowFrames(windows[2]), (Frames{282, 468}));
}

TEST(ChunkProcessorPlanningTest, V2WindowsCarryMelContext) {
  auto p = processorOver(std::vector<float>(600000, 0.1f));
  const auto windows = plan(p, true, AsrModelVersion::v2);
  const std::vector<Window> expected{{0, 0, 0, 0, 238080, 238080, false},
                                     {1, 206080, 0, 1280, 444160, 444160, false},
                                     {2, 412160, 0, 1280, 600000, 600000, true}};
  EXPECT_EQ(windows, expected);
  EXPECT_EQ(windows[1].readStart(), 204800);
  EXPECT_EQ(windows[2].readStart(), 410880);
  EXPECT_EQ(ChunkProcessor::windowFrames(windows[1]), (Frames{161, 347}));
  EXPECT_EQ(ChunkProcessor::windowFrames(windows[2]), (Frames{322, 468}));
}

TEST(ChunkProcessorPlanningTest, ShortSignalsAndTheFirstWindow) {
  auto p = processorOver(std::vector<float>(240001, 0.1f));
  EXPECT_EQ(starts(p.planChunkStarts(239360, 300000, true, true)), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(starts(p.uniformChunkStarts(207360)), (std::vector<std::int64_t>{0, 207360}));
  // The first window ignores a warm-up mark and never carries context.
  const ChunkProcessor::WindowGeometry g{239360, 207360, 1280, 8960};
  const auto windows =
      p.planWindows({{0, true, false}, {207360, true, false}}, g, 240001, false, false);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], (Window{0, 0, 0, 0, 239360, 239360, false}));
  EXPECT_EQ(windows[1].warmupSamples, 8960);
  EXPECT_EQ(windows[1].contextSamples, 0);
  EXPECT_TRUE(windows[1].isLastChunk);
  EXPECT_TRUE(processorOver({}).planWindows({}, g, 0, true, false).empty());
}

TEST(ChunkProcessorPlanningTest, TrailingSilenceTrim) {
  // Quiet everywhere: the full length stays.
  EXPECT_EQ(processorOver(std::vector<float>(50000, 0.0001f)).trailingSilenceTrimmedEnd(), 50000);
  // Speech then 20 s of digital silence: blocks are counted from the end of the signal.
  std::vector<float> s(100000 + 320000, 0.0f);
  for (int i = 0; i < 100000; ++i) s[static_cast<std::size_t>(i)] = (i % 2 ? 0.2f : -0.2f);
  // 420000 − 1280 k is the first end whose block reaches into the speech.
  const std::int64_t k = 320000 / 1280;  // 250 blocks of pure silence
  EXPECT_EQ(processorOver(s).trailingSilenceTrimmedEnd(), 420000 - k * 1280);
  EXPECT_EQ(processorOver({}).trailingSilenceTrimmedEnd(), 0);
}

TEST(ChunkProcessorPlanningTest, WarmupTestAndLevels) {
  auto p = processorOver(std::vector<float>(20000, 0.0f));
  EXPECT_TRUE(p.needsWarmupPrefix(19000));  // reaches the end of the signal
  EXPECT_FALSE(p.needsWarmupPrefix(1000));
  std::vector<float> loud(20000, 0.0f);
  loud[5000] = 1.0f;
  EXPECT_TRUE(processorOver(loud).needsWarmupPrefix(4000));
  EXPECT_FLOAT_EQ(processorOver(loud).meanSquare(5000, 10), 1.0f / 20);
  EXPECT_EQ(p.meanSquare(30000, 10), 0.0f);
}

// 1280-sample frames: speech everywhere except the frames listed (digital silence).
std::vector<float> speechWithQuietFrames(std::int64_t frames,
                                         const std::vector<std::int64_t>& quiet) {
  std::vector<float> s(static_cast<std::size_t>(frames * 1280), 0.0f);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 2 ? 0.3f : -0.3f);
  for (auto f : quiet) std::fill_n(s.begin() + f * 1280, 1280, 0.0f);
  return s;
}

TEST(ChunkProcessorPlanningTest, PauseCutsNeedThreeQuietBoundaries) {
  // A boundary k is quiet when frames k − 1 and k are silent.
  // Two quiet boundaries (frames 170..172 silent): no cut.
  auto two = processorOver(speechWithQuietFrames(400, {170, 171, 172}));
  EXPECT_FALSE(two.findPauseCut(0, 239360, two.frameEnergies()));
  // Three quiet boundaries 171..173: the cut is the middle one.
  auto three = processorOver(speechWithQuietFrames(400, {170, 171, 172, 173}));
  EXPECT_EQ(three.findPauseCut(0, 239360, three.frameEnergies()), 172 * 1280);
  // Two separate runs of three: the later wins.
  auto runs = processorOver(speechWithQuietFrames(400, {150, 151, 152, 153, 170, 171, 172, 173}));
  EXPECT_EQ(runs.findPauseCut(0, 239360, runs.frameEnergies()), 172 * 1280);
  // Outside the last 5 s of the window nothing is searched.
  auto early = processorOver(speechWithQuietFrames(400, {100, 101, 102, 103}));
  EXPECT_FALSE(early.findPauseCut(0, 239360, early.frameEnergies()));
}

TEST(ChunkProcessorPlanningTest, PauseCutStartsAndLadderEnds) {
  auto p = processorOver(speechWithQuietFrames(470, {170, 171, 172, 173}));
  const auto g = p.windowGeometry(false, AsrModelVersion::v3);
  const auto decisions = p.planChunkStarts(g.windowSamples, g.strideSamples, false, true);
  ASSERT_GE(decisions.size(), 2u);
  EXPECT_EQ(decisions[1], (Decision{172 * 1280, false, true}));
  // With a ladder the window ends where the next begins; without one they overlap.
  const auto laddered = p.planWindows(decisions, g, p.totalSamples(), true, true);
  EXPECT_EQ(laddered[0].audioEnd, laddered[1].start);
  const auto plain = p.planWindows(decisions, g, p.totalSamples(), true, false);
  EXPECT_GT(plain[0].audioEnd, plain[1].start);
}

TEST(ChunkProcessorPlanningTest, AdaptiveStartsFindAClearPauseNearTheGrid) {
  // No pause cuts allowed: a silent stretch near the grid point (frame 162) is taken by the
  // coarse search; equal minimum levels resolve to the lowest boundary.
  auto p = processorOver(speechWithQuietFrames(470, {140, 141, 142, 143}));
  const auto g = p.windowGeometry(false, AsrModelVersion::v3);
  const auto d = p.planChunkStarts(g.windowSamples, g.strideSamples, false, false);
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[1], (Decision{141 * 1280, false, true}));
  // With warm-up allowed a start in digital silence needs none.
  const auto w = p.planChunkStarts(g.windowSamples, g.strideSamples, true, false);
  EXPECT_EQ(w[1], (Decision{141 * 1280, false, true}));
}

TEST(ChunkProcessorPlanningTest, ReadErrorsEndThePlanning) {
  struct Failing : AudioSampleSource {
    std::int64_t sampleCount() const override { return 500000; }
    void copySamples(std::span<float>, std::int64_t, std::int64_t) const override {
      throw std::runtime_error("disk gone");
    }
  };
  ChunkProcessor p(std::make_shared<Failing>(), 500000);
  EXPECT_THROW(p.trailingSilenceTrimmedEnd(), std::runtime_error);
  EXPECT_THROW(p.planChunkStarts(239360, 207360, false, false), std::runtime_error);
}

TEST(ChunkProcessorPlanningTest, DualDecodeWindowBounds) {
  auto p = processorOver(std::vector<float>(400000, 0.1f));
  // The last window is widened to about a whole chunk.
  EXPECT_EQ(p.windowBounds(300000, 239360, 0, 400000),
            (ChunkProcessor::WindowBounds{161760, 400000, 138240, true}));
  // The first window is never widened.
  EXPECT_EQ(p.windowBounds(0, 500000, 0, 400000),
            (ChunkProcessor::WindowBounds{0, 400000, 0, true}));
  // A context that leaves less than a frame still reads one frame after the start.
  EXPECT_EQ(p.windowBounds(100000, 239360, 239000, 400000)->end, 101280);
  EXPECT_FALSE(p.windowBounds(400000, 239360, 0, 400000));
  // A warm-up mark counts only in a warm-up plan: 7 frames before the start.
  auto longer = processorOver(std::vector<float>(600000, 0.1f));
  const std::vector<Decision> planB{{0, false, false}, {207360, true, false}};
  EXPECT_EQ(longer.windowFrames(1, planB, true, 239360, 600000), (Frames{155, 342}));
  EXPECT_EQ(longer.windowFrames(1, planB, false, 239360, 600000), (Frames{162, 349}));
  EXPECT_FALSE(longer.windowFrames(2, planB, true, 239360, 600000));
}

TEST(ChunkProcessorPlanningTest, DualDecodePlanChoice) {
  struct Case {
    float confB, confC, ratioB, ratioC, agree;
    char expected;
  };
  const float a = 0.8f;
  for (const auto& c : std::vector<Case>{
           {a + 0.002f, a, 0.85f, 1.0f, 1.0f, 'B'},   // fewer tokens, clearly more confident
           {a + 0.0005f, a, 0.85f, 1.0f, 1.0f, 'A'},  // within the margin
           {a + 0.1f, a, 0.95f, 1.0f, 1.0f, 'A'},     // too close to A's count
           {a + 0.1f, a, 0.5f, 1.0f, 1.0f, 'A'},      // too few tokens
           {a + 0.1f, a + 0.02f, 0.85f, 1.2f, 0.8f, 'C'},
           {a + 0.1f, a + 0.04f, 0.85f, 1.2f, 0.8f, 'B'},  // C's confidence too far from A's
           {a, a, 1.0f, 1.2f, 0.7f, 'A'},                  // C agrees too little
       })
    EXPECT_EQ(
        ChunkProcessor::chooseDualDecodePlan(100, a, c.confB, c.confC, c.ratioB, c.ratioC, c.agree),
        c.expected);
  EXPECT_EQ(ChunkProcessor::chooseDualDecodePlan(0, -1, 1, 1, 0.8f, 2.0f, 1.0f), 'A');
}

}  // namespace
}  // namespace drovan
