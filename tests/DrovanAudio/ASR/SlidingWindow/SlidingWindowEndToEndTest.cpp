/*
 * Runs recognition from audio buffers through to published text, using either tiny model files on
 * disk or an engine with scripted answers. One test goes through a session that finds its bundle
 * in the default cache folder, one streams 48 kHz stereo speech to check the conversion and the
 * window sizes, and one checks vocabulary boosting. Each test streams all its audio and calls
 * finish() before it examines the results, since the leftover samples are decoded only then.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/CustomVocabulary/CtcModels.h"
#include "ASR/Parakeet/AsrModels.h"
#include "ASR/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/SlidingWindow/SlidingWindowAsrSession.h"
#include "CtcTestModels.h"
#include "RescoringFixtures.h"
#include "Shared/ModelHub/ModelHub.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "audio/TestAudio.h"
#include "avf/AVAudioFile.h"
#include "avf/AVAudioFormat.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"
#include "slidingwindow/ScriptedSlidingWindowEngine.h"

namespace drovan {
namespace {

namespace tb = test_support::asrmodels;

// The models folder of a fresh user, with the network off.
class ScopedModelsHome {
 public:
  // The variable is redirected before the test asks for a cache directory, so an instance has to
  // be created ahead of any code that looks up the models folder.
  ScopedModelsHome() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) previous_ = old;
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    ModelHub::setOfflineMode(true);
  }
  // Puts the variable back or removes it if it was not set before. Offline mode is simply switched
  // off, whatever it was earlier. This body runs before home_ is destroyed, so the variable does
  // not point to a deleted folder.
  ~ScopedModelsHome() {
    ModelHub::setOfflineMode(false);
    if (previous_)
      ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

 private:
  foundation::TemporaryDirectory home_;
  std::optional<std::string> previous_;
};

// Copies the samples, so the caller's array may be changed or freed once the buffer has been
// returned.
std::shared_ptr<const avf::AVAudioPCMBuffer> monoBuffer(const float* samples, std::size_t count) {
  auto buffer = avf::AVAudioPCMBuffer::make(avf::AVAudioFormat(16000, 1),
                                            static_cast<avf::AVAudioFrameCount>(count));
  std::copy(samples, samples + count, buffer->floatChannelData()[0]);
  buffer->setFrameLength(static_cast<avf::AVAudioFrameCount>(count));
  return buffer;
}

TEST(SlidingWindowEndToEndTest, TinyTransducerThroughTheSessionGivesTheSaidWords) {
  ScopedModelsHome home;
  // With the network off, the session below can only find the bundle if it lies exactly where the
  // default lookup expects it.
  tb::writeParakeetBundle(AsrModels::defaultCacheDirectory(AsrModelVersion::v3));

  // Forty seconds of words, one every half second, across three windows and a flush.
  std::vector<int> said;
  const std::vector<std::string> words = {"▁the",  "▁quick", "▁brown", "▁fox", "▁jump", "s",
                                          "▁over", "▁the",   "▁lazy",  "▁dog", "."};
  for (int i = 0; i < 78; ++i)
    said.push_back(tb::token(words[static_cast<std::size_t>(i) % words.size()]));
  // With the default settings the windows need 208000, 384000 and 560000 samples. The next would
  // need 736000, more than the 640000 here, so the flush takes the rest.
  const auto samples = tb::speak(tb::sayInOrder(said, 3, 2, 4), 40 * 16000);

  SlidingWindowAsrSession session;
  auto recognizer = session.createStream(AudioSource::microphone);
  auto tokens = recognizer->tokenUpdates();
  // 640000 samples make 133 full buffers of 4800 and a last one of 1600, which is why the size is
  // limited by what remains.
  for (std::size_t sent = 0; sent < samples.size(); sent += 4800) {
    recognizer->streamAudio(
        monoBuffer(samples.data() + sent, std::min<std::size_t>(4800, samples.size() - sent)));
  }
  const std::string text = recognizer->finish();
  EXPECT_EQ(text, tb::textOf(said));
  EXPECT_EQ(recognizer->failedWindowCount(), 0);

  std::vector<int> rebuilt;
  while (auto update = tokens.next()) {
    // Each update keeps the first retainedTokenCount tokens and replaces everything after them.
    // With five tokens so far, a count of 3 and four new ones, the list ends up with seven.
    // Appending without the cut would leave revised tokens in twice.
    rebuilt.resize(static_cast<std::size_t>(update->revision.retainedTokenCount));
    for (const auto& timing : update->tokens) rebuilt.push_back(timing.tokenId);
  }
  EXPECT_EQ(rebuilt, said);
  session.cleanup();
}

TEST(SlidingWindowEndToEndTest, SpeechAt48kHzStereoReachesTheWindowsAt16kHzMono) {
  test_support::audio::TempDir temp;
  test_support::audio::speak("The quick brown fox jumps over the lazy dog.", temp / "speech.wav");
  test_support::audio::run(
      "sox " + test_support::audio::shellQuote((temp / "speech.wav").string()) +
      " -r 48000 -c 2 -b 16 " + test_support::audio::shellQuote((temp / "stereo.wav").string()));
  avf::AVAudioFile file(temp / "stereo.wav");
  ASSERT_EQ(file.processingFormat().sampleRate(), 48000);
  ASSERT_EQ(file.processingFormat().channelCount(), 2u);

  SlidingWindowAsrConfig config;
  // With both contexts at zero a window is nothing but its chunk, so the engine's sample counts
  // show the chunk size directly.
  config.chunkSeconds = 0.01;  // 160 samples
  config.leftContextSeconds = 0;
  config.rightContextSeconds = 0;
  auto engine = std::make_shared<test_support::slidingwindow::ScriptedSlidingWindowEngine>(
      std::vector<std::string>{"<unk>"});
  SlidingWindowAsrManager manager(config);
  manager.loadEngine(engine);
  manager.startStreaming(AudioSource::system);
  const auto frames = file.length();
  // Advances by the frames actually read, as the last read can be short. Every turn makes a new
  // buffer because the previous one has been handed to the manager.
  for (avf::AVAudioFramePosition read = 0; read < frames;) {
    std::shared_ptr<avf::AVAudioPCMBuffer> buffer =
        avf::AVAudioPCMBuffer::make(file.processingFormat(), 4800);
    file.read(*buffer, 4800);
    read += buffer->frameLength();
    manager.streamAudio(buffer);
  }
  manager.finish();
  // Every window but the last is one whole chunk and the last ends the stream, so the
  // converted stream (a third as many samples) has between n − 1 and n chunks.
  const auto calls = engine->calls();
  // Besides asking for more than a second of audio, this makes sure that calls.back() and the
  // subtraction below work on a list that is not empty.
  ASSERT_GT(calls.size(), 100u);
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) ASSERT_EQ(calls[i].sampleCount, 160u) << i;
  EXPECT_TRUE(calls.back().isLastChunk);
  // Allows 64 samples either way for the converter's edges. For example, 144000 frames become
  // 48000 samples and 300 windows: 48064 is above 299 × 160 = 47840, and 47936 is not above 300 ×
  // 160 = 48000.
  const double converted = static_cast<double>(frames) / 3.0;
  EXPECT_GT(converted + 64, static_cast<double>((calls.size() - 1) * 160));
  EXPECT_LE(converted - 64, static_cast<double>(calls.size() * 160));
}

TEST(SlidingWindowEndToEndTest, BoostingRescoresEveryWindowAndLogsTheVocabularySize) {
  foundation::TemporaryDirectory folder;
  drovan::testing::writeCtcTestBundle(folder.path());
  drovan::testing::writeLetterTokenizer(folder.path());
  const CtcModels ctc = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
  auto vocabularyOf = [](int count) {
    CustomVocabularyContext vocabulary;
    for (int i = 0; i < count; ++i) {
      vocabulary.terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt,
                                    std::nullopt, std::optional(std::vector<int>{1}));
    }
    return vocabulary;
  };
  oslog::LogCapture capture;
  SlidingWindowAsrConfig config;
  config.chunkSeconds = 1;
  config.leftContextSeconds = 0;
  config.rightContextSeconds = 0;
  auto engine = std::make_shared<test_support::slidingwindow::ScriptedSlidingWindowEngine>(
      std::vector<std::string>{"<unk>", "▁hello", "▁world"});
  // The ids index the list above, so the first window answers "▁hello" and the second "▁world".
  engine->setAnswers({test_support::slidingwindow::answer({1}, 0.5f),
                      test_support::slidingwindow::answer({2}, 0.5f)});
  SlidingWindowAsrManager manager(config);
  manager.loadEngine(engine);
  // Ten and eleven terms lie on either side of the limit for a large vocabulary, so one call has
  // to log false and the other true.
  manager.configureVocabularyBoosting(vocabularyOf(10), ctc, std::nullopt, {});
  manager.configureVocabularyBoosting(vocabularyOf(11), ctc, std::nullopt, {});
  int flags = 0;
  for (const auto& record : capture.records()) {
    flags += record.message == "Vocabulary boosting configured with 10 terms (isLargeVocab: false)";
    flags += record.message == "Vocabulary boosting configured with 11 terms (isLargeVocab: true)";
  }
  EXPECT_EQ(flags, 2);

  auto updates = manager.transcriptionUpdates();
  manager.startStreaming(AudioSource::microphone);
  for (int i = 0; i < 2; ++i) {
    // One second of audio fills exactly one chunk, so two buffers give two windows. The quarter
    // second of alternating values keeps them from being pure silence.
    std::vector<float> burst(16000, 0.0f);
    for (std::size_t k = 4000; k < 8000; ++k) burst[k] = k % 2 ? 0.5f : -0.5f;
    manager.streamAudio(monoBuffer(burst.data(), burst.size()));
  }
  EXPECT_EQ(manager.finish(), "hello world");
  // Has to come before the loop below, which runs until the stream of updates has ended.
  manager.cancel();
  int received = 0;
  while (auto update = updates.next()) {
    ++received;
    // With boosting the detected terms are always reported, an empty list when none.
    EXPECT_TRUE(update->ctcDetectedTerms.has_value());
  }
  EXPECT_EQ(received, 2);
}

}  // namespace
}  // namespace drovan
