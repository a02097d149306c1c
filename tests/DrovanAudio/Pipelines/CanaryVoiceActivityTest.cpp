/*
 * Transcribes synthesized speech with pauses, from samples and from a file, by way of a voice
 * activity detector that cuts it into windows. The tiny Canary model gives a fixed answer per
 * window, so the number of repeats in the text shows how many windows were formed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Pipelines/CanaryVoiceActivity.h"
#include "Shared/Audio/AudioConverter.h"
#include "VadTestModels.h"
#include "asrmodels/TinyCanaryModels.h"
#include "audio/TestAudio.h"
#include "coreml/MLModel.h"

namespace drovan {
namespace {

using test_support::asrmodels::CanaryModelOptions;
using test_support::audio::TempDir;

// Whatever the audio, each window says "hello world".
CanaryModelOptions spelledOptions() {
  CanaryModelOptions options;
  // The pairs form a chain from one token to the next: 13, 20, 21, 22, 23, 3. The pieces join to
  // "hello world", where ▁ marks the start of a word, and token 3 ends the text.
  options.next = {{13, 20}, {20, 21}, {21, 22}, {22, 23}, {23, 3}};
  options.pieces = {
      {3, "<|endoftext|>"}, {20, "▁hello"}, {21, "▁wor"}, {22, "ld"}, {23, "<|nospeech|>"}};
  return options;
}

// Spoken phrases with known pauses through the energy detector: phrases within 15 s form one
// window, a phrase 16 s later a second one.
TEST(CanaryVoiceActivityTest, PausesSplitTheRecording) {
  TempDir dir;
  test_support::asrmodels::writeCanaryFolder(dir / "canary", spelledOptions());
  CanaryManager canary(CanaryModels::load(dir / "canary", CanaryPrecision::fp16));
  vadtest::SileroOptions energy;
  energy.kind = vadtest::SileroKind::energy;
  vadtest::writeSilero(dir / "energy.mlmodelc", energy);
  VadManager vad(VadConfig::defaultConfig(), coreml::MLModel::load(dir / "energy.mlmodelc"));

  test_support::audio::speak("seven hundred and twenty three", dir / "phrase.wav");
  // Silence is trimmed at the start, then again on the reversed audio, and the second reverse
  // restores the direction. With both ends bare, the pauses are the ones layout inserts.
  test_support::audio::run("sox " + test_support::audio::shellQuote((dir / "phrase.wav").string()) +
                           " -r 16000 " +
                           test_support::audio::shellQuote((dir / "phrase16.wav").string()) +
                           " silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse");
  const auto phrase = AudioConverter().resampleAudioFile(dir / "phrase16.wav");
  ASSERT_GT(phrase.size(), 8000u);
  // Puts one second of silence at either end and a phrase after each gap, so n gaps give n + 1
  // phrases.
  const auto layout = [&](std::vector<double> gaps) {
    std::vector<float> audio(16000, 0.0f);
    audio.insert(audio.end(), phrase.begin(), phrase.end());
    for (double gap : gaps) {
      audio.resize(audio.size() + static_cast<std::size_t>(gap * 16000), 0.0f);
      audio.insert(audio.end(), phrase.begin(), phrase.end());
    }
    audio.resize(audio.size() + 16000, 0.0f);
    return audio;
  };
  const auto preset = CanaryConfig::vadSegmentation(0.5);
  EXPECT_EQ(transcribe(canary, layout({2.0}), vad, preset), "hello world");
  EXPECT_EQ(transcribe(canary, layout({16.0}), vad, preset), "hello world hello world");
  EXPECT_EQ(transcribe(canary, std::vector<float>(48000, 0.0f), vad, preset), "");

  test_support::audio::writeWav16(dir / "pauses.wav", layout({2.0, 16.0}), 16000);
  // Three phrases give two windows: the 2 s pause stays inside the first, and the 16 s pause
  // starts the second.
  EXPECT_EQ(transcribe(canary, dir / "pauses.wav", vad, preset), "hello world hello world");
}

}  // namespace
}  // namespace drovan
