/*
 * Runs recordings longer than one 240000-sample window through the manager, from memory and from
 * files, and checks that joining the windows loses, doubles or swaps no words. The signals are
 * synthetic: sayingThroughout fills one with tokens and returns their ids, and
 * expectWholeAndOrdered compares a result with them. Progress streams and window handlers are set
 * up before the transcription they observe. The later tests check that a failure or a cancellation
 * reaches both the caller and the progress stream.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "ASR/Types/ASRError.h"
#include "AsrManagerTestSupport.h"
#include "dispatch/Task.h"
#include "platform/Error.h"

namespace {

using drovan::ASRConfig;
using drovan::ASRError;
using drovan::AsrManager;
using drovan::AsrModelVersion;
using namespace asrtest;

// Tokens said throughout `frames` frames: a cycle of distinct words, each for 2 frames
// followed by 2 of silence.
std::vector<int> sayingThroughout(std::int64_t frames, std::vector<float>& signal,
                                  std::size_t totalSamples) {
  const auto cycle =
      ids({"▁the",   "▁quick", "▁brown", "▁fox", "▁jump", "s", "▁over", "▁lazy",  "▁dog", ".",
           "▁hello", "▁world", ",",      "▁she", "▁sell", "s", "▁sea",  "▁shell", "s",    "?"});
  std::vector<int> said;
  // Words start at frames 2, 6, 10 and so on, which must agree with the start, length and gap
  // given to sayInOrder below. With 187 frames that makes 46 words, the last at frames 182 and
  // 183.
  for (std::int64_t frame = 2, i = 0; frame + 2 <= frames; frame += 4, ++i)
    said.push_back(cycle[static_cast<std::size_t>(i) % cycle.size()]);
  signal = tb::speak(tb::sayInOrder(said, 2, 2, 2), totalSamples);
  return said;
}

// Reads until the stream finishes. After a failed run next() throws instead, and the error passes
// through to the caller, which the failure tests below rely on.
std::vector<double> drain(drovan::ProgressEmitter::Stream& stream) {
  std::vector<double> values;
  while (auto v = stream.next()) values.push_back(*v);
  return values;
}

// The exact text match catches a word lost or repeated where two windows meet; start times may
// repeat but not go back. A failed ASSERT leaves this helper, not the calling test.
void expectWholeAndOrdered(const AsrManager& m, const drovan::ASRResult& result,
                           const std::vector<int>& said) {
  EXPECT_EQ(result.text, m.convertTokensToText(said));
  ASSERT_TRUE(result.tokenTimings);
  for (std::size_t i = 1; i < result.tokenTimings->size(); ++i)
    EXPECT_LE((*result.tokenTimings)[i - 1].startTime, (*result.tokenTimings)[i].startTime) << i;
}

TEST(AsrLongAudioTest, OneSampleMoreThanAWindowIsWindowedWithProgress) {
  auto m = manager(bundle());
  std::vector<float> signal;
  auto said = sayingThroughout(187, signal, 240001);
  auto stream = m->transcriptionProgressStream();
  // Taking the initial 0.0 here keeps it out of the drained values, so the first of those can be
  // required to lie above zero.
  EXPECT_EQ(stream.next(), 0.0);
  // One window exactly leaves the open run alone: the long transcription reports into it.
  auto shortState = freshState(*m);
  m->transcribe(std::vector<float>(signal.begin(), signal.begin() + 240000), shortState);
  auto state = freshState(*m);
  auto result = m->transcribe(signal, state);
  expectWholeAndOrdered(*m, result, said);
  EXPECT_DOUBLE_EQ(result.duration, 240001.0 / 16000.0);
  EXPECT_FALSE(state.lastToken.has_value());  // the caller's state is not used on this path
  auto values = drain(stream);
  ASSERT_GE(values.size(), 2u);  // the share handed out before the last window, then 1.0
  EXPECT_GT(values.front(), 0.0);
  EXPECT_EQ(values.back(), 1.0);
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]);
}

TEST(AsrLongAudioTest, MinutesOfSpeechOnOneAndSeveralWorkers) {
  for (int workers : {1, 4}) {
    ASRConfig config;
    config.parallelChunkConcurrency = workers;
    auto m = manager(bundle(), config);
    std::vector<float> signal;
    // The 777 samples beyond 60 s make the signal end inside a frame: 750 whole frames and a
    // remainder.
    const std::size_t samples = 60 * 16000 + 777;
    auto said = sayingThroughout(static_cast<std::int64_t>(samples / 1280), signal, samples);
    std::vector<AsrManager::WindowProgress> windows;
    m->setWindowHandler([&](const AsrManager::WindowProgress& w) { windows.push_back(w); });
    auto state = freshState(*m);
    expectWholeAndOrdered(*m, m->transcribe(signal, state), said);
    ASSERT_FALSE(windows.empty()) << workers;
    // The count announced with the first window must match the number of callbacks, with one
    // worker as with four.
    EXPECT_EQ(windows.front().windowCount, static_cast<int>(windows.size()));
  }
}

TEST(AsrLongAudioTest, FilesAreReadWholeOrStreamedFromDisk) {
  test_support::audio::TempDir dir;
  auto m = manager(bundle());
  // 30 s at 16 kHz and one sample more. Both hold 375 whole frames, so the same words are expected
  // from either file.
  for (std::size_t samples : {std::size_t{480000}, std::size_t{480001}}) {
    std::vector<float> signal;
    auto said = sayingThroughout(static_cast<std::int64_t>(samples / 1280), signal, samples);
    const auto path = dir / ("speech-" + std::to_string(samples) + ".wav");
    test_support::audio::writeWav16(path, signal, 16000);
    auto state = freshState(*m);
    expectWholeAndOrdered(*m, m->transcribe(path, state), said);
  }
  ASRConfig inMemory;
  inMemory.streamingEnabled = false;
  std::vector<float> signal;
  auto said = sayingThroughout(400, signal, 512000);
  test_support::audio::writeWavFloat(dir / "float.wav", signal, 16000);
  auto state = freshState(*m);
  expectWholeAndOrdered(*m, manager(bundle(), inMemory)->transcribe(dir / "float.wav", state),
                        said);
  expectWholeAndOrdered(*m, m->transcribeDiskBacked(dir / "float.wav", state), said);
}

TEST(AsrLongAudioTest, AShortDiskBackedFileFailsAndLeavesNoTemporaryFile) {
  // The bundle is written (into the temporary folder) before that folder is watched.
  auto m = manager(bundle());
  test_support::audio::TempDir dir;
  test_support::audio::TempDir temporary;
  // The input lies in dir, outside the watched folder, so whatever is found there at the end was
  // left behind by the transcription.
  ScopedEnv tmp("TMPDIR", temporary.path().string());
  test_support::audio::writeWavFloat(dir / "short.wav", std::vector<float>(3200, 0.1f), 16000);
  auto state = freshState(*m);
  try {
    m->transcribeDiskBacked(dir / "short.wav", state);
    ADD_FAILURE() << "0.2 s were accepted";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorCase(), ASRError::Case::invalidAudioData);
  }
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
  // This manager has no models and the file does not exist; the test asks for an ASRError without
  // saying which of the two is noticed first.
  AsrManager empty(ASRConfig(), std::nullopt);
  EXPECT_THROW(empty.transcribeDiskBacked(dir / "missing.wav", state), ASRError);
}

TEST(AsrLongAudioTest, AFailingWindowEndsTheWholeTranscriptionWithItsError) {
  tb::BundleOptions options;
  options.failingToken = tb::token("▁w77");
  ASRConfig config;
  config.parallelChunkConcurrency = 3;
  auto m = manager(bundle(AsrModelVersion::v3, "failing-w77", options), config);
  std::vector<float> signal;
  sayingThroughout(900, signal, 900 * 1280);
  const auto poison = tb::speak({{tb::token("▁w77"), 0, 2}}, 2560);
  // Frames 600 and 601 are the silence between the words at 598 and 602, so the failing token
  // overwrites no word and sits 48 s into the 72 s signal.
  std::copy(poison.begin(), poison.end(), signal.begin() + 600 * 1280);
  auto stream = m->transcriptionProgressStream();
  auto state = freshState(*m);
  try {
    m->transcribe(signal, state);
    ADD_FAILURE() << "a failing window was reported as success";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Duration bin index out of range: 99");
  }
  try {
    drain(stream);
    ADD_FAILURE() << "the progress stream ended without the error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Duration bin index out of range: 99");
  }
}

TEST(AsrLongAudioTest, CancellingTheTaskEndsTheTranscription) {
  auto m = manager(bundle());
  std::vector<float> signal;
  sayingThroughout(2000, signal, 2000 * 1280);
  auto stream = m->transcriptionProgressStream();
  std::atomic<int> windows{0};
  m->setWindowHandler([&](const AsrManager::WindowProgress&) { ++windows; });
  auto task = dispatch::TaskHandle<drovan::ASRResult>::run([&] {
    auto state = freshState(*m);
    return m->transcribe(signal, state);
  });
  // Waiting for the first window makes the cancel hit a transcription that is under way; the
  // isFinished check keeps a task that ended early from hanging the test.
  while (windows == 0 && !task.isFinished())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task.cancel();
  try {
    task.value();
    ADD_FAILURE() << "a cancelled transcription returned a result";
  } catch (const std::exception& e) {
    EXPECT_TRUE(platform::isCancellation(e)) << e.what();
  }
  EXPECT_THROW(drain(stream), std::exception);
  // The manager is usable again.
  auto state = freshState(*m);
  EXPECT_EQ(m->transcribe(tb::speak({{tb::token("▁cat"), 1, 2}}, 16000), state).text, "cat");
}

}  // namespace
