/*
 * Exercises decodeWindow over synthetic speech: whole streams cut into overlapping windows, a
 * first window with nothing before it, and single merges against hand-written previous tokens.
 * Each result says how many earlier tokens to remove from the end and which new ones to append,
 * and the stream helper applies that before it decodes the next window. The joined text has to
 * equal what was spoken.
 */
#include <gtest/gtest.h>

#include "AsrManagerTestSupport.h"

namespace {

using drovan::AsrManager;
using namespace asrtest;

// Cuts a stream of windows from a signal the way a sliding-window session does and joins
// what decodeWindow returns.
std::vector<int> streamWindows(AsrManager& m, const std::vector<float>& signal, int windowFrames,
                               int hopFrames, int stableLag = -1) {
  std::vector<int> tokens, timestamps;
  // One decoder state is carried through all windows, so they must be decoded in stream order.
  auto state = freshState(m);
  const int totalFrames = static_cast<int>(signal.size() / tb::samplesPerFrame);
  int lastWindowStart = 0;
  for (int start = 0; start < totalFrames; start += hopFrames) {
    const int end = std::min(totalFrames, start + windowFrames);
    std::vector<float> window(signal.begin() + start * tb::samplesPerFrame,
                              signal.begin() + end * tb::samplesPerFrame);
    // A negative lag treats no token as settled. Otherwise all but the last stableLag tokens are:
    // with 10 tokens and a lag of 4 the first 6 must stay, so dropPrevious may be at most 4.
    const int stable = stableLag < 0 ? 0 : std::max(0, static_cast<int>(tokens.size()) - stableLag);
    auto result = m.decodeWindow(window, state, tokens, timestamps, start, end == totalFrames,
                                 std::nullopt, stable, lastWindowStart);
    EXPECT_LE(result.dropPrevious, static_cast<int>(tokens.size()) - stable);
    // Removal comes before appending, and lastWindowStart is taken in between, so it is the index
    // of the first token this window adds.
    tokens.resize(tokens.size() - static_cast<std::size_t>(result.dropPrevious));
    timestamps.resize(tokens.size());
    lastWindowStart = static_cast<int>(tokens.size());
    for (std::size_t i = 0; i < result.tokens.size(); ++i) {
      tokens.push_back(result.tokens[i]);
      // Returned frames count from the window's start. Adding start makes them stream frames, the
      // form in which the next call receives them as previous timestamps.
      timestamps.push_back(result.timestamps[i] + start);
    }
    // Stops at the window that reaches the end; with a hop shorter than the window, later starts
    // would only decode the same tail again.
    if (end == totalFrames) break;
  }
  for (std::size_t i = 1; i < timestamps.size(); ++i) EXPECT_LE(timestamps[i - 1], timestamps[i]);
  return tokens;
}

TEST(AsrWindowDecodingTest, OverlappingWindowsJoinWithoutLostOrRepeatedWords) {
  for (auto version : {drovan::AsrModelVersion::v3, drovan::AsrModelVersion::tdtJa}) {
    auto m = manager(bundle(version));
    const auto cycle =
        ids({"▁the",   "▁quick", "▁brown", "▁fox", "▁jump", "s", "▁over", "▁lazy",  "▁dog", ".",
             "▁hello", "▁world", ",",      "▁she", "▁sell", "s", "▁sea",  "▁shell", "s",    "?"});
    // The cycle is spoken three times, so each word comes up again later and a join cannot rely on
    // its text being unique.
    std::vector<int> said;
    for (int i = 0; i < 3; ++i) said.insert(said.end(), cycle.begin(), cycle.end());
    auto signal = tb::speak(tb::sayInOrder(said, 2, 2, 2), 260 * tb::samplesPerFrame);
    struct Case {
      int windowFrames, hopFrames, stableLag;
    };
    for (auto c : std::vector<Case>{{125, 80, -1}, {125, 40, -1}, {60, 25, 4}, {187, 150, -1}}) {
      EXPECT_EQ(m->convertTokensToText(
                    streamWindows(*m, signal, c.windowFrames, c.hopFrames, c.stableLag)),
                m->convertTokensToText(said))
          << c.windowFrames << "/" << c.hopFrames << " version " << static_cast<int>(version);
    }
  }
}

TEST(AsrWindowDecodingTest, FirstWindowIsRoundedUpAndNeverMerges) {
  auto m = manager(bundle());
  auto state = freshState(*m);
  // 1 281 samples: the window is read as two whole frames.
  auto samples = tb::speak({{tb::token("▁dog"), 0, 2}}, 1281);
  auto result = m->decodeWindow(samples, state, {}, std::nullopt, 0, true, std::nullopt, 0, 0);
  EXPECT_EQ(result.tokens, ids({"▁dog"}));
  EXPECT_EQ(result.dropPrevious, 0);
  // Previous tokens without timestamps: no restart, overlap by ids alone; a repeated final
  // punctuation token is dropped.
  auto next = tb::speak(tb::sayInOrder(ids({".", "▁cat"}), 0), 16000);
  auto carried =
      m->decodeWindow(next, state, ids({"▁dog", "."}), std::nullopt, 10, true, std::nullopt, 0, 0);
  EXPECT_EQ(carried.tokens, ids({"▁cat"}));
  EXPECT_EQ(carried.dropPrevious, 0);
}

}  // namespace

namespace {

TEST(AsrWindowDecodingTest, TimestampMergeOfTheJapaneseModel) {
  auto m = manager(bundle(drovan::AsrModelVersion::tdtJa));
  const auto previous = ids({"▁the", "▁quick", "▁brown"});
  const std::vector<int> previousFrames{10, 20, 30};
  struct Case {
    const char* name;
    std::vector<tb::SpokenToken> window;
    std::vector<int> tokens;
    int dropPrevious;
  };
  const std::vector<Case> cases{
      // The window re-reads from "quick" and goes on past the previous tokens: they are
      // replaced from the restart index on.
      {"reaches past",
       {{tb::token("▁fox"), 20, 2}, {tb::token("▁brown"), 30, 2}, {tb::token("▁dog"), 40, 2}},
       ids({"▁fox", "▁brown", "▁dog"}),
       2},
      // It does not: its tokens up to the last previous frame are dropped instead.
      {"stays within", {{tb::token("▁fox"), 20, 2}, {tb::token("▁lazy"), 30, 2}}, {}, 0},
  };
  for (const auto& c : cases) {
    auto state = freshState(*m);
    // The three previous tokens end at frame 30. In the first case a token at 40 goes past that,
    // so a restart at index 1 removes 3 - 1 = 2 of them; in the second the tokens at 20 and 30 do
    // not, so nothing new is kept.
    auto result = m->decodeWindow(tb::speak(c.window, 60 * 1280), state, previous, previousFrames,
                                  0, false, std::nullopt, 0, 0);
    EXPECT_EQ(result.tokens, c.tokens) << c.name;
    EXPECT_EQ(result.dropPrevious, c.dropPrevious) << c.name;
  }
}

}  // namespace
