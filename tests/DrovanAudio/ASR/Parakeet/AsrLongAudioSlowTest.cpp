/*
 * Transcribes ten minutes of synthetic speech in one call and compares the text with what was
 * spoken, so a word lost, doubled or swapped on the long-audio path shows up, also around long
 * silences.
 */
#include <gtest/gtest.h>

#include "AsrManagerTestSupport.h"

namespace {

using namespace asrtest;

// Ten minutes of speech with a pause of several seconds and a few quiet minutes.
TEST(AsrLongAudioSlowTest, TenMinutesWithPausesComeOutWhole) {
  drovan::ASRConfig config;
  auto m = manager(bundle(), config);
  const std::size_t samples = 10 * 60 * 16000;
  const auto cycle =
      ids({"▁the", "▁quick", "▁brown", "▁fox", "▁jump", "s", "▁over", "▁lazy", "▁dog", "."});
  std::vector<int> said;
  std::vector<tb::SpokenToken> spoken;
  // A frame is 1280 samples, so the recording has 7500 of them. Each word takes 3 frames of a
  // 5-frame slot, and the last, at 7497, ends with the recording.
  for (std::int64_t frame = 2, i = 0; frame + 2 <= static_cast<std::int64_t>(samples / 1280);
       frame += 5, ++i) {
    if (frame > 3000 && frame < 3100) continue;  // an 8 s pause
    if (frame > 5000 && frame < 7000) continue;  // quiet minutes
    said.push_back(cycle[static_cast<std::size_t>(i) % cycle.size()]);
    spoken.push_back({said.back(), frame, 3});
  }
  auto state = freshState(*m);
  auto result = m->transcribe(tb::speak(spoken, samples), state);
  EXPECT_EQ(result.text, m->convertTokensToText(said));
  ASSERT_TRUE(result.tokenTimings);
  for (std::size_t i = 1; i < result.tokenTimings->size(); ++i)
    EXPECT_LE((*result.tokenTimings)[i - 1].startTime, (*result.tokenTimings)[i].startTime);
}

}  // namespace
