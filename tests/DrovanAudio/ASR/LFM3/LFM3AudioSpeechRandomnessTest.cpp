/*
 * Checks the speech random generator against a Python rewrite of its formulas, then checks the
 * sliding window that counts recently recorded codes. The generator's state is a 64-bit number
 * owned by the caller: next() advances it and fills a uniforms buffer that the caller also owns,
 * so a run of frames depends on passing the same variable on. The history test feeds frames of 12
 * codes and reads the counts, head and ring directly. The first test needs /usr/bin/python3 with
 * numpy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioPresenceHistory.h"
#include "ASR/LFM3/LFM3AudioSpeechRandomness.h"
#include "audio/TestAudio.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using test_support::audio::shellQuote;
using test_support::audio::TempDir;

// The generator's formulas written independently: orders as 12 int32, then the noise halves.
constexpr const char* kReference = R"(
import sys, numpy as np
M = (1 << 64) - 1
s = int(sys.argv[1]); frames = int(sys.argv[2]); out = open(sys.argv[3], 'wb')
def draw():
    global s
    s = (s + 0x9E3779B97F4A7C15) & M
    z = s
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return z ^ (z >> 31)
for _ in range(frames):
    order = list(range(12))
    for k in range(11, 0, -1):
        j = draw() % (k + 1)
        order[k], order[j] = order[j], order[k]
    u = np.empty(24204, dtype=np.float32)
    for i in range(0, 24204, 2):
        z = draw()
        u[i] = (np.float32(z >> 40) + np.float32(0.5)) * np.float32(2.0 ** -24)
        u[i + 1] = (np.float32((z >> 16) & 0xFFFFFF) + np.float32(0.5)) * np.float32(2.0 ** -24)
    u = np.minimum(u, np.float32(1 - 2.0 ** -24))
    g = -np.log(-np.log(u))
    out.write(np.array(order, dtype='<i4').tobytes())
    out.write(g.astype(np.float16).tobytes())
)";

// Three frames run from one state, so a frame that used too many or too few draws would spoil the
// order of the next. The script takes 11 draws for the shuffle and 12102 for the noise, two values
// per draw. The last seed is 2^64 - 6, where the very first addition wraps around.
TEST(LFM3AudioSpeechRandomnessTest, OrdersAndNoiseMatchAnIndependentScript) {
  TempDir dir;
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, ~std::uint64_t{0} - 5}) {
    const fs::path output = dir / "reference.bin";
    test_support::audio::run("/usr/bin/python3 -c " + shellQuote(kReference) + " " +
                             std::to_string(seed) + " 3 " + shellQuote(output.string()));
    std::ifstream in(output, std::ios::binary);
    std::uint64_t state = seed;
    std::vector<float> uniforms;
    for (int frame = 0; frame < 3; ++frame) {
      std::array<std::int32_t, 12> order{};
      std::vector<std::uint16_t> noise(24204);
      in.read(reinterpret_cast<char*>(order.data()), 48);
      in.read(reinterpret_cast<char*>(noise.data()), 24204 * 2);
      // A missing or short file would leave zeros in the buffers, so it has to fail before the
      // comparison.
      ASSERT_TRUE(in.good());
      const auto drawn = LFM3AudioSpeechRandomness::next(state, uniforms);
      for (int k = 0; k < 12; ++k) ASSERT_EQ(drawn.order[k], order[k]) << seed << " " << frame;
      // Bit patterns are compared as integers: neighbouring halves of one sign have patterns that
      // are one apart.
      for (std::size_t i = 0; i < noise.size(); ++i) {
        // A last-bit difference of the two logarithms may move a half by one step.
        ASSERT_LE(std::abs(int(drawn.noise[i]) - int(noise[i])), 1) << seed << " " << i;
      }
    }
  }
}

// The largest 24-bit draw plus a half rounds to 1 in single precision, where -log(-log(u))
// would be infinite: such a uniform stays just below 1. This seed's first noise draw (after
// the 11 of the order) is 0xFFFFFFFFFFFF0000, the largest value in both halves.
TEST(LFM3AudioSpeechRandomnessTest, TheLargestDrawGivesFiniteNoise) {
  std::uint64_t state = 0xF4F3D92CA44F0C4Cull;
  // The probe is a copy that walks past the 11 shuffle draws to confirm the seed, while state
  // stays at the start for next().
  std::uint64_t probe = state;
  for (int i = 0; i < 11; ++i) LFM3AudioSpeechRandomness::draw(probe);
  ASSERT_EQ(LFM3AudioSpeechRandomness::draw(probe), 0xFFFFFFFFFFFF0000ull);
  std::vector<float> uniforms;
  const auto drawn = LFM3AudioSpeechRandomness::next(state, uniforms);
  const float largest = -std::log(-std::log(1.0f - 0x1p-24f));  // about 16.6
  // Both values come from that one draw. Halves between 16 and 32 are 1/64 (about 0.016) apart, so
  // 0.02 leaves room for rounding.
  for (const int i : {0, 1}) {
    EXPECT_LT(uniforms[i], 1.0f) << i;
    EXPECT_NEAR(coreml::halfToFloat(drawn.noise[i]), largest, 0.02f) << i;
  }
}

// Counts are indexed by position * 2017 + code, so code 7 at position 11 is entry 11 * 2017 + 7.
TEST(LFM3AudioPresenceHistoryTest, CountsTheFramesOfTheWindow) {
  const auto frame = [](std::int32_t code) { return std::vector<std::int32_t>(12, code); };
  LFM3AudioPresenceHistory history;
  history.window = 2;
  history.record(frame(5));
  history.record(frame(7));
  EXPECT_EQ(history.counts[5], 1);
  EXPECT_EQ(history.counts[11 * 2017 + 7], 1);
  history.record(frame(5));  // the first 5 leaves, the new one enters
  EXPECT_EQ(history.counts[5], 1);
  EXPECT_EQ(history.counts[7], 1);
  history.record(frame(9));  // 7 leaves
  EXPECT_EQ(history.counts[7], 0);
  EXPECT_EQ(history.counts[9], 1);
  // Four records into a window of two bring the head back to the start of the ring.
  EXPECT_EQ(history.head, 0);
  history.record(frame(2016));  // 5 leaves
  EXPECT_EQ(history.counts[5], 0);
  EXPECT_EQ(history.counts[2016], 1);
  const auto present = history.present();
  EXPECT_NE(present[9], 0);
  EXPECT_EQ(present[5], 0);

  // One past the largest code, a negative code and a frame of 11 codes; a refused frame must leave
  // the counts as they were.
  for (const auto& bad : {frame(2017), frame(-1), std::vector<std::int32_t>(11, 0)}) {
    const auto before = history.counts;
    EXPECT_THROW(history.record(bad), LFM3AudioError);
    EXPECT_EQ(history.counts, before);
  }
  // With a window of 0 nothing is stored or counted, yet counts can still be indexed.
  LFM3AudioPresenceHistory off;
  off.window = 0;
  off.record(frame(3));
  EXPECT_TRUE(off.ring.empty());
  EXPECT_EQ(off.counts[3], 0);
}

}  // namespace
}  // namespace drovan
