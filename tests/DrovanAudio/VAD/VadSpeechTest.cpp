/*
 * Runs segmentation and streaming over synthesised speech whose pauses are known. The suite builds
 * one signal once: 1 s of silence, a phrase, 2 s of silence, a second phrase and 1.5 s of silence,
 * noting where each phrase starts and ends. The tests compare the manager's segments, cut audio
 * and stream events with those times, within a tolerance set by chunk length and padding. One
 * further test sends an audio file through conversion. The speech and sox helpers must work on the
 * machine that runs this.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "VAD/Silero/VadManager.h"
#include "VadTestModels.h"
#include "audio/TestAudio.h"
#include "coreml/MLModel.h"

namespace {

namespace fs = std::filesystem;
using drovan::VadConfig;
using drovan::VadManager;
using drovan::VadSegmentationConfig;

// Spoken phrases from espeak-ng, brought to 16 kHz mono float by sox, laid out with known
// pauses; the detector is the energy model.
class VadSpeechTest : public ::testing::Test {
 protected:
  // Synthesis is slow next to the tests, so the signal and model folder are static and shared; the
  // tests only read them.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vad-speech-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    vadtest::SileroOptions options;
    options.kind = vadtest::SileroKind::energy;
    vadtest::writeSilero(dir_ / "energy.mlmodelc", options);
    const auto first = phrase("the quick brown fox jumps over the lazy dog", "a");
    const auto second = phrase("seven hundred and twenty three", "b");
    auto silence = [](double s) {
      // The count is truncated to whole samples; the lengths used here, 1.0, 2.0 and 1.5 s, come
      // out exact at 16000, 32000 and 24000.
      return std::vector<float>(static_cast<std::size_t>(s * 16000), 0.0f);
    };
    // Laid out afresh in each run of the suite: a repeated run holds the layout once.
    signal_.clear();
    auto append = [](const std::vector<float>& v) {
      signal_.insert(signal_.end(), v.begin(), v.end());
    };
    append(silence(1.0));
    firstStart_ = 1.0;
    append(first);
    // Taken from the trimmed sample count, so the expected times describe the signal as it was
    // really laid out.
    firstEnd_ = firstStart_ + static_cast<double>(first.size()) / 16000;
    // Longer than the 0.75 s of silence that ends speech, so the phrases must come out as two
    // segments.
    append(silence(2.0));
    secondStart_ = firstEnd_ + 2.0;
    append(second);
    secondEnd_ = secondStart_ + static_cast<double>(second.size()) / 16000;
    // Long enough for the stream to report the end of the second phrase; without it the last end
    // event would never come.
    append(silence(1.5));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The phrase trimmed of espeak's own leading and trailing silence.
  static std::vector<float> phrase(const std::string& text, const std::string& name) {
    const auto wav = dir_ / (name + ".wav");
    const auto raw = dir_ / (name + ".f32");
    test_support::audio::speak(text, wav);
    // Sox's silence effect trims only the front here, so the audio is reversed, trimmed again and
    // turned back. The output is headerless 32-bit float, which is why the file size divided by
    // four gives the sample count.
    test_support::audio::run("sox " + test_support::audio::shellQuote(wav.string()) +
                             " -r 16000 -c 1 -e floating-point -b 32 -t raw " +
                             test_support::audio::shellQuote(raw.string()) +
                             " silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse");
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> samples(fs::file_size(raw) / sizeof(float));
    in.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return samples;
  }

  // Built anew for each test object, after SetUpTestSuite has written the model folder that it
  // loads.
  VadManager manager_{VadConfig::defaultConfig(), coreml::MLModel::load(dir_ / "energy.mlmodelc")};
  static fs::path dir_;
  static std::vector<float> signal_;
  static double firstStart_, firstEnd_, secondStart_, secondEnd_;
};
fs::path VadSpeechTest::dir_;
std::vector<float> VadSpeechTest::signal_;
double VadSpeechTest::firstStart_, VadSpeechTest::firstEnd_, VadSpeechTest::secondStart_,
    VadSpeechTest::secondEnd_;

// Boundaries fall on 256 ms chunk starts, then move out by the 100 ms padding.
constexpr double kTolerance = 0.256 + 0.1 + 0.01;

TEST_F(VadSpeechTest, SegmentsFollowThePauses) {
  // Stops here if synthesis or trimming left too little speech for the comparisons below to mean
  // anything.
  ASSERT_GT(firstEnd_ - firstStart_, 1.5);
  const auto segments = manager_.segmentSpeech(signal_);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_NEAR(segments[0].startTime, firstStart_ - 0.1, kTolerance);
  EXPECT_NEAR(segments[0].endTime, firstEnd_ + 0.1, kTolerance);
  EXPECT_NEAR(segments[1].startTime, secondStart_ - 0.1, kTolerance);
  EXPECT_NEAR(segments[1].endTime, secondEnd_ + 0.1, kTolerance);
  // The audio of each segment is exactly the samples it covers.
  const auto pieces = manager_.segmentSpeechAudio(signal_);
  ASSERT_EQ(pieces.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto start = segments[k].startSample(16000);
    // The sizes must match before std::equal runs, since it reads as many samples from the signal
    // as the piece holds.
    ASSERT_EQ(static_cast<std::int64_t>(pieces[k].size()), segments[k].sampleCount(16000));
    EXPECT_TRUE(std::equal(pieces[k].begin(), pieces[k].end(), signal_.begin() + start));
  }
}

TEST_F(VadSpeechTest, LongSpeechIsSplitAtTheMaximum) {
  VadSegmentationConfig config;
  // One second is 16000 samples; less a chunk and two paddings of 1600 that leaves 8704. Unbroken
  // speech is therefore cut after three chunks, 12288 samples, and with padding lasts at most
  // 15488, under the limit.
  config.maxSpeechDuration = 1.0;
  const auto segments = manager_.segmentSpeech(signal_, config);
  // The first phrase alone is longer than 1.5 s, so a 1 s maximum has to add segments to the usual
  // two.
  ASSERT_GT(segments.size(), 2u);
  for (const auto& s : segments) EXPECT_LE(s.duration(), 1.0 + 1e-9);
  for (std::size_t k = 1; k < segments.size(); ++k)
    EXPECT_GE(segments[k].startTime, segments[k - 1].endTime);
  EXPECT_NEAR(segments.front().startTime, firstStart_ - 0.1, kTolerance);
  EXPECT_NEAR(segments.back().endTime, secondEnd_ + 0.1, kTolerance);
}

TEST_F(VadSpeechTest, StreamingEventsAlternateAroundThePauses) {
  auto state = VadManager::makeStreamState();
  std::vector<drovan::VadStreamEvent> events;
  for (std::size_t offset = 0; offset < signal_.size(); offset += 4096) {
    // The last chunk holds whatever is left and may be shorter than 4096.
    const auto n = std::min<std::size_t>(4096, signal_.size() - offset);
    auto r = manager_.processStreamingChunk(std::span<const float>(signal_).subspan(offset, n),
                                            state, VadSegmentationConfig::defaultConfig(), true, 3);
    // The returned state must go into the next call; otherwise each chunk would start a new stream
    // at position 0.
    state = r.state;
    if (r.event) events.push_back(*r.event);
  }
  ASSERT_EQ(events.size(), 4u);
  const double expected[] = {firstStart_ - 0.1, firstEnd_ + 0.1, secondStart_ - 0.1,
                             secondEnd_ + 0.1};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(events[k].isStart(), k % 2 == 0);
    // The time is set because seconds were requested in the call; without that it would be empty.
    EXPECT_NEAR(*events[k].time, expected[k], kTolerance) << k;
  }
  // The total matches only if the short last chunk was counted at its real length.
  EXPECT_EQ(state.processedSamples, static_cast<std::int64_t>(signal_.size()));
}

TEST_F(VadSpeechTest, AudioFilesAreConvertedFirst) {
  // espeak's own 22 050 Hz output goes through the converter to 16 kHz.
  const auto wav = dir_ / "file.wav";
  test_support::audio::speak("seven hundred and twenty three", wav);
  const auto results = manager_.process(wav);
  ASSERT_FALSE(results.empty());
  const bool anyVoice =
      std::any_of(results.begin(), results.end(), [](const auto& r) { return r.isVoiceActive; });
  EXPECT_TRUE(anyVoice);
  // A file that cannot be found raises an error instead of giving an empty result.
  EXPECT_THROW(manager_.process(dir_ / "missing.wav"), platform::Error);
}

}  // namespace
