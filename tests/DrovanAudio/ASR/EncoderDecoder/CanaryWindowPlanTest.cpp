#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ASR/Canary/CanaryWindowPlan.h"

namespace drovan {
namespace {

using Range = CanaryWindowPlan::Range;
using Tokens = std::vector<std::int32_t>;

TEST(CanaryWindowPlanTest, LongAudioWindows) {
  const std::vector<std::pair<std::int64_t, std::vector<Range>>> cases = {
      {0, {{0, 0}}},
      {16000, {{0, 16000}}},
      {240000, {{0, 240000}}},
      {240001, {{0, 240000}, {192000, 240001}}},
      {432000, {{0, 240000}, {192000, 432000}}},
      {432001, {{0, 240000}, {192000, 432000}, {384000, 432001}}},
  };
  for (const auto& [samples, expected] : cases) {
    EXPECT_EQ(CanaryWindowPlan::windows(samples), expected) << samples;
  }
}

TEST(CanaryWindowPlanTest, SeamMerge) {
  struct Case {
    Tokens a, b, merged;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      // A three-token match is too short: the lists are joined whole.
      {{1, 2, 3, 4, 5, 6}, {4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 4, 5, 6, 7}},
      // `a` is never shortened: its tokens after the match stay.
      {{1, 2, 3, 4, 5, 9}, {0, 2, 3, 4, 5, 7}, {1, 2, 3, 4, 5, 9, 7}},
      // Two equally long runs: the one ending earliest in a's tail wins (10 11 12 13),
      // so b keeps what follows its copy of that run.
      {{10, 11, 12, 13, 20, 21, 22, 23},
       {20, 21, 22, 23, 10, 11, 12, 13, 30},
       {10, 11, 12, 13, 20, 21, 22, 23, 30}},
      // For the same end in a's tail, the earliest end in b's head wins.
      {{5, 6, 7, 8}, {5, 6, 7, 8, 5, 6, 7, 8, 9}, {5, 6, 7, 8, 5, 6, 7, 8, 9}},
      {{}, {1, 2}, {1, 2}},
      {{1, 2}, {}, {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(CanaryWindowPlan::mergeSeam(c.a, c.b), c.merged);

  // Only the last 32 of a and the first 32 of b are compared.
  Tokens a(40), b;
  for (int i = 0; i < 40; ++i) a[i] = i;
  b = {0, 1, 2, 3, 4, 5};  // matches a's first tokens, outside its tail
  EXPECT_EQ(CanaryWindowPlan::mergeSeam(a, b).size(), 46u);
  Tokens late(32, -1);
  late.insert(late.end(), {36, 37, 38, 39, 99});  // the match lies beyond b's head
  EXPECT_EQ(CanaryWindowPlan::mergeSeam(a, late).size(), 40u + late.size());
}

TEST(CanaryWindowPlanTest, SpeechSegmentsGroupIntoWindows) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<VadSegment> segments;
    std::int64_t samples;
    std::vector<Range> windows;
  };
  const std::vector<Case> cases = {
      {"pause included", {{0, 10}, {12, 14}}, 20 * 16000, {{0, 224000}}},
      {"too long together", {{0, 10}, {12, 16}}, 20 * 16000, {{0, 160000}, {192000, 256000}}},
      {"empty list", {}, 16000, {}},
      {"all outside the audio", {{5, 6}, {7, 9}}, 4 * 16000, {}},
      {"clamped to the audio", {{-1, 2}, {3, 100}}, 4 * 16000, {{0, 64000}}},
      {"zero length skipped", {{1, 1}, {2, 3}}, 4 * 16000, {{32000, 48000}}},
      {"one long segment", {{0, 20}}, 20 * 16000, {{0, 320000}}},
      {"truncated toward zero", {{0.00001, 0.00019}}, 16000, {{0, 3}}},
      {"not finite dropped", {{nan, 1}, {0, inf}, {-inf, 1}, {1, 2}}, 4 * 16000, {{16000, 32000}}},
      {"beyond any index dropped", {{0, 1e300}, {-1e300, 1}, {2, 3}}, 4 * 16000, {{32000, 48000}}},
      // Ending this window at the inner segment's end (5 s) would drop the outer segment's
      // last 5 s: the window keeps the later end, so no speech is lost.
      {"nested segment keeps the outer end", {{0, 10}, {2, 5}}, 20 * 16000, {{0, 160000}}},
      {"out of order opens a window",
       {{5, 6}, {1, 2}},
       10 * 16000,
       {{80000, 96000}, {16000, 32000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanaryWindowPlan::speechWindows(c.segments, c.samples), c.windows) << c.what;
  }
}

}  // namespace
}  // namespace drovan
