#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "ASR/LFM3/LFM3AudioCodecWorker.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioManager.h"
#include "ASR/LFM3/LFM3AudioSpeechModels.h"
#include "ASR/LFM3/LFM3AudioSpeechRuntime.h"
#include "LFM3TestModels.h"
#include "audio/TestAudio.h"
#include "coreai/Runtime.h"
#include "coreml/Float16.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using Units = coreml::MLComputeUnits;
using test_support::audio::TempDir;

const LFM3AudioComputeUnits kCpuUnits{Units::cpuOnly, Units::cpuOnly, Units::cpuOnly,
                                      Units::cpuOnly, Units::cpuOnly};

// Candidate i of the head is the id below; the last fed token's embedding peak picks it, and a
// row without a peak ties everywhere, so candidate 0 (the stop id 125014) wins.
const std::vector<std::int32_t> kCandidates = {125014,         72 /* H */, 105 /* i */, 124900,
                                               32 /* space */, 125015,     10,          0};
constexpr std::int64_t kNewline = 10;  // the last id of every prompt

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.description();
  }
  return "(no error)";
}

// Blocks a deferred stage load until released, to hold a gated operation mid-way.
struct Latch {
  std::promise<void> entered, released;
  std::shared_future<void> go = released.get_future().share();
  std::atomic<bool> armed = true;
  void wait() {
    if (!armed.exchange(false)) return;
    entered.set_value();
    go.wait();
  }
};

struct Pack {
  TempDir dir;
  explicit Pack(std::vector<std::pair<std::int64_t, int>> peaks, std::int64_t cacheLen = 64) {
    lfm3_test::PackOptions options;
    options.vocab = 125100;
    options.cacheLen = cacheLen;
    options.peaks = std::move(peaks);
    options.headIds = kCandidates;
    lfm3_test::writePack(dir.path(), options);
  }
  LFM3AudioModels models() const {
    return LFM3AudioModels::load(dir.path(), LFM3AudioBackend::coreML, std::nullopt, false,
                                 kCpuUnits);
  }
  // A manager whose first 16-position prefill waits for the latch (or fails while `fail`).
  std::unique_ptr<LFM3AudioManager> manager(Latch* latch = nullptr,
                                            std::atomic<bool>* fail = nullptr) const {
    auto loaded = models();
    auto& stages = std::get<LFM3AudioModels::CoreMLLanguageModel>(loaded.languageModel).stages;
    const auto inner = stages.at("0:p16");
    stages.insert_or_assign("0:p16", LFM3AudioStageModel::deferred([inner, latch, fail] {
                              if (latch) latch->wait();
                              if (fail && fail->load()) throw LFM3AudioError::processingFailed("x");
                              return inner.resolve();
                            }));
    return std::make_unique<LFM3AudioManager>(std::move(loaded));
  }
};

// "\n" -> "H" -> "i" -> stop: every segment and every live chunk reads "Hi".
const std::vector<std::pair<std::int64_t, int>> kSaysHi = {{kNewline, 1}, {72, 2}};

TEST(LFM3AudioManagerTest, OfflineSegmentsAreJoined) {
  Pack pack(kSaysHi, 640);
  auto manager = pack.manager();
  auto result = manager->transcribe(std::vector<float>{}, std::nullopt);
  EXPECT_EQ(result.text, "Hi");
  EXPECT_EQ(result.tokenCount, 2);
  EXPECT_EQ(result.audioDuration, 0.0);
  EXPECT_EQ(manager->transcribe(std::vector<float>(640000, 0.01f), "French").text, "Hi");
  result = manager->transcribe(test_support::audio::makeNoise(640001, 5, 0.1f), std::nullopt);
  EXPECT_EQ(result.text, "Hi Hi");
  EXPECT_EQ(result.tokenCount, 4);
  EXPECT_NEAR(result.audioDuration, 40.0000625, 1e-9);
  EXPECT_EQ(LFM3AudioTranscription{}.rtfx(), 0.0);

  // A stop id first: empty segments, no double spaces.
  Pack silent({}, 640);
  result = silent.manager()->transcribe(std::vector<float>(640001, 0.0f), std::nullopt);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.tokenCount, 0);
}

TEST(LFM3AudioManagerTest, ACoreAILanguageModelNeedsTheRuntime) {
  Pack pack(kSaysHi);
  auto models = pack.models();
  models.languageModel = LFM3AudioModels::CoreAILanguageModel{pack.dir.path() / "lm.aimodel"};
  EXPECT_EQ(errorOf([&] { LFM3AudioManager manager(std::move(models)); }),
            LFM3AudioModels::coreAIRequired);
}

TEST(LFM3AudioManagerTest, GenerationStopsAfter1024Tokens) {
  Pack spaces({{kNewline, 4}, {32, 4}}, 1200);
  const auto result = spaces.manager()->transcribe(std::vector<float>(100), std::nullopt);
  EXPECT_EQ(result.tokenCount, LFM3AudioManager::maxTokensPerSegment);
  EXPECT_EQ(result.text, "");  // spaces only, trimmed
}

// A transcription and a session start queue at the gate in arrival order; the transcription
// that waited behind the start finds the session and is refused.
TEST(LFM3AudioManagerTest, GateOrderAndTheLiveCheckAfterWaiting) {
  Pack pack(kSaysHi);
  Latch latch;
  auto manager = pack.manager(&latch);
  // The prompt's prefill runs a 16-position chunk, which waits.
  auto first = std::async(std::launch::async, [&] {
    return manager->transcribe(std::vector<float>(100, 0.01f), std::nullopt).text;
  });
  latch.entered.get_future().wait();
  auto start = std::async(std::launch::async, [&] { manager->startLiveTranscription(); });
  while (manager->gateWaiters() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = std::async(std::launch::async, [&] {
    return errorOf([&] { manager->transcribe(std::vector<float>(100), std::nullopt); });
  });
  while (manager->gateWaiters() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  latch.released.set_value();
  EXPECT_EQ(first.get(), "Hi");
  start.get();
  EXPECT_EQ(second.get(), "A LFM3-Audio live transcription session is active; finish it first");
  EXPECT_EQ(errorOf([&] { manager->transcribe(std::vector<float>(100), std::nullopt); }),
            "A LFM3-Audio live transcription session is active; finish it first");
  EXPECT_EQ(errorOf([&] { manager->startLiveTranscription(); }),
            "A LFM3-Audio live transcription session is active; finish it first");
}

TEST(LFM3AudioManagerTest, LiveChunksAndTheSessionLifecycle) {
  Pack pack(kSaysHi);
  auto manager = pack.manager();
  EXPECT_EQ(manager->liveTranscript(), "");
  EXPECT_EQ(errorOf([&] { manager->appendLiveAudio({}); }),
            "No LFM3-Audio live transcription session; call startLiveTranscription() first");
  manager->startLiveTranscription();
  // 15 999 samples: 98 frames, one chunk of 96 decoded.
  EXPECT_EQ(manager->appendLiveAudio(test_support::audio::makeNoise(15999, 2, 0.1f)), "Hi");
  EXPECT_EQ(manager->appendLiveAudio({}), "Hi");
  EXPECT_EQ(manager->liveTranscript(), "Hi");
  // The rest: 3 frames with zero padding, one row after the chunk end id.
  EXPECT_EQ(manager->finishLiveTranscription(), "Hi");
  EXPECT_EQ(manager->liveTranscript(), "");
  EXPECT_EQ(errorOf([&] { manager->finishLiveTranscription(); }),
            "No LFM3-Audio live transcription session; call startLiveTranscription() first");

  manager->startLiveTranscription();
  EXPECT_EQ(manager->finishLiveTranscription(), "");  // one frame after the live prompt
  manager->startLiveTranscription();
  manager->cancelLiveTranscription();
  EXPECT_EQ(manager->liveTranscript(), "");
  EXPECT_EQ(manager->transcribe(std::vector<float>(100), std::nullopt).text, "Hi");
}

// A cancel while an append waits inside the model stands when the append completes.
TEST(LFM3AudioManagerTest, CancelDuringAnAppendStands) {
  Pack pack(kSaysHi);
  Latch latch;
  auto manager = pack.manager(&latch);
  manager->startLiveTranscription();
  auto append = std::async(std::launch::async, [&] {
    return manager->appendLiveAudio(std::vector<float>(15600, 0.01f));
  });
  latch.entered.get_future().wait();
  manager->cancelLiveTranscription();
  latch.released.set_value();
  EXPECT_EQ(append.get(), "Hi");
  EXPECT_EQ(manager->liveTranscript(), "");
  EXPECT_EQ(errorOf([&] { manager->appendLiveAudio({}); }),
            "No LFM3-Audio live transcription session; call startLiveTranscription() first");
}

// The third chunk overflows the 72-slot cache; the session keeps its text, and the next
// append starts encoder and model over instead of failing again.
TEST(LFM3AudioManagerTest, AFailedAppendRestartsEncoderAndContext) {
  Pack pack(kSaysHi, 72);
  auto manager = pack.manager();
  manager->startLiveTranscription();
  const std::vector<float> firstChunk(15600, 0.01f), chunk(15360, 0.01f);
  EXPECT_EQ(manager->appendLiveAudio(firstChunk), "Hi");
  EXPECT_EQ(manager->appendLiveAudio(chunk), "HiHi");
  EXPECT_EQ(errorOf([&] { manager->appendLiveAudio(chunk); }).rfind("LFM3-Audio context full", 0),
            0u);
  EXPECT_EQ(manager->liveTranscript(), "HiHi");
  EXPECT_EQ(manager->appendLiveAudio(chunk), "HiHiHi");
  EXPECT_EQ(manager->finishLiveTranscription(), "HiHiHi");
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

// The 32nd chunk starts the model's context over with the live prompt: the 520-slot cache
// holds 31 chunks but not a 32nd on top of them.
TEST(LFM3AudioManagerTest, LiveContextRestartsEvery31Chunks) {
  Pack pack(kSaysHi, 520);
  auto manager = pack.manager();
  manager->startLiveTranscription();
  std::string expected;
  EXPECT_EQ(manager->appendLiveAudio(std::vector<float>(15600, 0.01f)), expected += "Hi");
  const std::vector<float> chunk(15360, 0.01f);
  for (int n = 2; n <= 33; ++n) {
    ASSERT_EQ(manager->appendLiveAudio(chunk), expected += "Hi") << "chunk " << n;
  }
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

using Frame = std::vector<std::int32_t>;

// Speech packs: the backbone of the packs above, the steered depth decoder and a codec whose
// samples follow a weighted sum of all 48 dequantized values, so different frames sound
// different.
// Head candidate i wins a text step when element i of the hidden state carries a peak.
const std::vector<std::int32_t> kSpeechCandidates = {125014, 125012, 72, 124900, 105, 32, 10, 0};
constexpr int kStopPeak = 0, kAudioStartPeak = 1, kLetterPeak = 2, kOtherStopPeak = 3;
constexpr std::int64_t kPromptEnd = 404;  // "<|audio_start|>" in the fixture tokenizer
constexpr int kEndOfAudioPeak = 1023;     // steers the depth decoder to end of audio
constexpr int kEndOfAudioCode = 2016;

struct SpeechScript {
  std::vector<std::pair<std::int64_t, int>> tokenPeaks;  // token row -> peak element
  std::vector<std::pair<int, int>> codePeaks;  // a frame of code e everywhere -> peak element
  std::int64_t cacheLen = 640;
};

struct SpeechPack {
  TempDir dir;
  explicit SpeechPack(const SpeechScript& script) {
    lfm3_test::PackOptions options;
    options.vocab = 125100;
    options.cacheLen = script.cacheLen;
    options.peaks = script.tokenPeaks;
    if (options.peaks.empty()) options.peaks = {{kNewline, 1}};
    options.headIds = kSpeechCandidates;
    lfm3_test::writePack(dir.path(), options);
    lfm3_test::writeCodec(dir.path(), {1, 4, 25});
    lfm3_test::writeSteeredDepth(dir.path());
    lfm3_test::writeSpeechAssets(dir.path());
    const auto assets = dir.path() / "assets";
    std::fstream codebook(assets / "codebook_embedding.f16.bin",
                          std::ios::binary | std::ios::in | std::ios::out);
    const std::uint16_t peak = 0x4400;  // 4.0
    for (const auto& [code, element] : script.codePeaks) {
      codebook.seekp((static_cast<std::int64_t>(code) * 2048 + element) * 2);  // codebook 0
      codebook.write(reinterpret_cast<const char*>(&peak), 2);
    }
    // The codec head: all of the spectrum in bin 0 at log(1280) + the sum over lat48 columns j
    // of (j + 1) / 256 times the column.
    std::fstream head(assets / "codec_head.f32.bin",
                      std::ios::binary | std::ios::in | std::ios::out);
    const auto put = [&](std::int64_t at, const std::vector<float>& values) {
      head.seekp(at * 4);
      head.write(reinterpret_cast<const char*>(values.data()),
                 static_cast<std::streamsize>(values.size() * 4));
    };
    std::vector<float> weights(48);
    for (int j = 0; j < 48; ++j) weights[static_cast<std::size_t>(j)] = (j + 1) / 256.0f;
    put(0, weights);
    std::vector<float> bias(641, -40.0f);
    bias[0] = std::log(1280.0f);
    put(1282 * 512, bias);
  }
  LFM3AudioModels models() const {
    return LFM3AudioModels::load(dir.path(), LFM3AudioBackend::coreML, std::nullopt, true,
                                 kCpuUnits);
  }
  // A manager whose backbone runs `beforeFirstUse` when it first uses `stage` (stage index
  // and function name): the first 16-position prefill unless told otherwise.
  std::unique_ptr<LFM3AudioManager> manager(std::function<void()> beforeFirstUse = {},
                                            const std::string& stage = "0:p16") const {
    auto loaded = models();
    auto& stages = std::get<LFM3AudioModels::CoreMLLanguageModel>(loaded.languageModel).stages;
    const auto inner = stages.at(stage);
    stages.insert_or_assign(stage, LFM3AudioStageModel::deferred([inner, beforeFirstUse] {
                              if (beforeFirstUse) beforeFirstUse();
                              return inner.resolve();
                            }));
    return std::make_unique<LFM3AudioManager>(std::move(loaded));
  }
  // The audio of `frames`, decoded in one go by a fresh codec worker of this pack.
  std::vector<float> reference(const std::vector<Frame>& frames) const {
    const auto loaded = models();
    LFM3AudioCodecWorker worker(loaded.speech->codec, loaded.speech->codecHead);
    worker.reset();
    auto samples = worker.decode(frames, false);
    const auto tail = worker.decode({}, true);
    samples.insert(samples.end(), tail.begin(), tail.end());
    return samples;
  }
};

Frame frameOf(std::int32_t code) { return Frame(12, code); }

// The codec runs the frames in calls of 25, 4 or 1 as they happen to arrive, and the products
// of calls of different sizes may round differently in the last place.
void expectSameAudio(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], b[i], 1e-5f * std::abs(b[i])) << "sample " << i;
  }
}

// Every piece handed to onAudio, in order.
struct Pieces {
  std::mutex mutex;
  std::vector<std::vector<float>> pieces;
  LFM3AudioCallback callback() {
    return [this](std::span<const float> piece) {
      std::lock_guard lock(mutex);
      pieces.emplace_back(piece.begin(), piece.end());
    };
  }
  std::vector<float> joined() {
    std::lock_guard lock(mutex);
    std::vector<float> all;
    for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pieces.size();
  }
};

// Nothing steers the depth decoder: the noise, and so the seed, picks every code.
TEST(LFM3AudioSynthesisTest, OneSeedGivesTheSameAudioAndPiecesJoinToIt) {
  SpeechPack pack({});
  auto manager = pack.manager();
  ASSERT_TRUE(manager->includesSpeech());
  Pieces pieces;
  const auto first =
      manager->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 30, pieces.callback());
  EXPECT_EQ(first.frames, 30);
  EXPECT_FALSE(first.finished);
  EXPECT_EQ(first.sampleRate, 24000);
  EXPECT_EQ(first.samples.size(), 30u * 1920);
  EXPECT_DOUBLE_EQ(first.duration(), 2.4);
  EXPECT_EQ(pieces.joined(), first.samples);
  EXPECT_GE(pieces.count(), 2u);
  ASSERT_TRUE(first.firstAudioLatency.has_value());
  EXPECT_LE(*first.firstAudioLatency, first.processingTime);
  EXPECT_GT(first.rtfx(), 0.0);

  const auto again = manager->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 30);
  expectSameAudio(again.samples, first.samples);
  const auto other = manager->synthesize("Hi", LFM3AudioVoice::female, "English", 8, 30);
  EXPECT_EQ(other.frames, 30);
  ASSERT_EQ(other.samples.size(), first.samples.size());
  std::size_t apart = 0;
  for (std::size_t i = 0; i < first.samples.size(); ++i) {
    apart += std::abs(other.samples[i] - first.samples[i]) > 1e-3f * std::abs(first.samples[i]);
  }
  EXPECT_GT(apart, first.samples.size() / 2);
  // Without a seed every synthesis draws its own.
  EXPECT_NE(manager->synthesize("Hi", LFM3AudioVoice::female, "English", std::nullopt, 3).samples,
            manager->synthesize("Hi", LFM3AudioVoice::female, "English", std::nullopt, 3).samples);

  // The first frame is made before the limit is looked at.
  const auto single = manager->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 0);
  EXPECT_EQ(single.frames, 1);
  EXPECT_EQ(single.samples.size(), 1920u);
  EXPECT_EQ(LFM3AudioSynthesis{}.rtfx(), 0.0);
}

// An end-of-audio frame does not count, so with no frames allowed the limit ends the
// synthesis before the text step; otherwise either stop token does (fed on, 124900 would
// lead back to audio).
TEST(LFM3AudioSynthesisTest, EndOfAudioFirstThenTheStopToken) {
  const struct {
    int stopPeak;
    int maxFrames;
    bool finished;
  } cases[] = {{kStopPeak, 5, true}, {kOtherStopPeak, 5, true}, {kStopPeak, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stop peak " << c.stopPeak << ", max " << c.maxFrames);
    SpeechPack pack({{{kPromptEnd, kEndOfAudioPeak}, {124900, kAudioStartPeak}},
                     {{kEndOfAudioCode, c.stopPeak}}});
    Pieces pieces;
    const auto result = pack.manager()->synthesize("Hi", LFM3AudioVoice::male, "French", 1,
                                                   c.maxFrames, pieces.callback());
    EXPECT_EQ(result.frames, 0);
    EXPECT_EQ(result.finished, c.finished);
    EXPECT_TRUE(result.samples.empty());
    EXPECT_FALSE(result.firstAudioLatency.has_value());
    EXPECT_EQ(pieces.count(), 0u);
  }
}

// Frame 200, end of audio, the audio-start token, then frames of 300 each ending the audio
// again: frames count on across the segments up to the limit.
TEST(LFM3AudioSynthesisTest, TheAudioStartTokenRestartsAudio) {
  SpeechPack pack(
      {{{kPromptEnd, 200}, {125012, 300}},
       {{200, kEndOfAudioPeak}, {300, kEndOfAudioPeak}, {kEndOfAudioCode, kAudioStartPeak}}});
  auto manager = pack.manager();
  oslog::LogCapture log;
  const auto result = manager->synthesize("Hi", LFM3AudioVoice::female, "English", 3, 3);
  EXPECT_EQ(result.frames, 3);
  EXPECT_FALSE(result.finished);
  const auto expected = pack.reference({frameOf(200), frameOf(300), frameOf(300)});
  EXPECT_EQ(result.samples, expected);
  EXPECT_NE(expected, pack.reference({frameOf(200), frameOf(200), frameOf(200)}));

  std::vector<std::string> lines;
  for (const auto& record : log.records()) {
    if (record.category == "LFM3AudioSpeech" && record.type == oslog::LogType::debug) {
      lines.push_back(record.message);
    }
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(TTS 3 frames: LM \d+\.\d\d ms/frame, depth \d+\.\d\d ms/frame)")))
      << lines[0];
}

// Frame 200, end of audio, then the letter H again and again: the 257th text token ends the
// synthesis before it is fed. 338 positions hold the prompt (76 ids, its first chunk padded
// to 80), the frame, the end of audio and 256 letters; 337 do not.
TEST(LFM3AudioSynthesisTest, The257thTextTokenStopsAndQueuedAudioIsKept) {
  const SpeechScript script{{{kPromptEnd, 200}, {72, kLetterPeak}},
                            {{200, kEndOfAudioPeak}, {kEndOfAudioCode, kLetterPeak}},
                            338};
  SpeechPack pack(script);
  const auto result = pack.manager()->synthesize("Hi", LFM3AudioVoice::female, "English", 5, 9);
  EXPECT_EQ(result.frames, 1);
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(result.samples, pack.reference({frameOf(200)}));

  auto shorter = script;
  shorter.cacheLen = 337;
  SpeechPack tight(shorter);
  EXPECT_EQ(lfm3_test::lfm3ErrorOf([&] {
              tight.manager()->synthesize("Hi", LFM3AudioVoice::female, "English", 5, 9);
            }).errorCase(),
            LFM3AudioError::Case::contextFull);
}

// With 100 positions the 21st frame cannot be fed: the error comes after the decoding thread
// has turned all 21 queued frames into audio, and the gate is free again.
TEST(LFM3AudioSynthesisTest, AnErrorMidGenerationDrainsDecodingAndReleasesTheGate) {
  SpeechPack pack({{}, {}, 100});
  auto manager = pack.manager();
  Pieces pieces;
  const auto error = lfm3_test::lfm3ErrorOf([&] {
    manager->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 500, pieces.callback());
  });
  EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::contextFull);
  EXPECT_EQ(pieces.joined().size(), 21u * 1920);
  const auto delivered = pieces.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pieces.count(), delivered);
  EXPECT_EQ(manager->gateWaiters(), 0u);
  EXPECT_EQ(manager->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 0).frames, 1);
}

// A callback that throws fails the decoding thread; the loop's own result is dropped and the
// next synthesis starts from a clean codec state.
TEST(LFM3AudioSynthesisTest, ADecodingFailureIsThrownWhenGenerationEnds) {
  SpeechPack pack({});
  auto manager = pack.manager();
  const LFM3AudioCallback unplugged = [](std::span<const float>) {
    throw std::runtime_error("speaker unplugged");
  };
  try {
    manager->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 20, unplugged);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "speaker unplugged");
  }
  const auto after = manager->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 20);
  expectSameAudio(
      after.samples,
      pack.manager()->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 20).samples);
}

// Generation stops once decoding has failed. Here the backbone's first audio step waits until
// the callback has thrown, so the first frame's audio must arrive while generation is under
// way; were generation to go on to the 10000-frame limit, the 640-position context would
// overflow and that error would win.
TEST(LFM3AudioSynthesisTest, AudioStreamsAndGenerationStopsOnceDecodingHasFailed) {
  SpeechPack pack({});
  std::promise<void> throwing;
  const auto thrown = throwing.get_future().share();
  auto manager = pack.manager([thrown] { thrown.wait_for(std::chrono::seconds(30)); }, "0:d64");
  const LFM3AudioCallback unplugged = [&](std::span<const float>) {
    throwing.set_value();
    throw std::runtime_error("speaker unplugged");
  };
  try {
    manager->synthesize("Hi", LFM3AudioVoice::female, "English", 7, 10000, unplugged);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "speaker unplugged");
  }
}

TEST(LFM3AudioSynthesisTest, RefusedDuringALiveSessionEvenOneOpenedWhileWaiting) {
  const std::string active = "A LFM3-Audio live transcription session is active; finish it first";
  EXPECT_EQ(errorOf([] {
              Pack(kSaysHi).manager()->synthesize("Hi", LFM3AudioVoice::female, "English", 1, 1);
            }),
            "LFM3-Audio speech models are not loaded (load with includeSpeech: true)");

  SpeechPack pack({});
  Latch latch;
  auto manager = pack.manager([&] { latch.wait(); });
  manager->startLiveTranscription();
  EXPECT_EQ(errorOf([&] { manager->synthesize("Hi", LFM3AudioVoice::female, "English", 1, 1); }),
            active);
  manager->cancelLiveTranscription();

  // A transcription holds the gate; a session start and then a synthesis queue behind it.
  auto transcription = std::async(std::launch::async, [&] {
    return manager->transcribe(std::vector<float>(100, 0.01f), std::nullopt).tokenCount;
  });
  latch.entered.get_future().wait();
  auto start = std::async(std::launch::async, [&] { manager->startLiveTranscription(); });
  while (manager->gateWaiters() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto synthesis = std::async(std::launch::async, [&] {
    return errorOf([&] { manager->synthesize("Hi", LFM3AudioVoice::female, "English", 1, 1); });
  });
  while (manager->gateWaiters() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  latch.released.set_value();
  transcription.get();
  start.get();
  EXPECT_EQ(synthesis.get(), active);
  manager->cancelLiveTranscription();
  EXPECT_EQ(manager->synthesize("Hi", LFM3AudioVoice::female, "English", 1, 1).frames, 1);
}

// A Core AI "depth_frame" that returns one scripted frame per run (the last one again once
// the script is used up) and counts the present flags it was handed.
struct ScriptedDepthFunction : coreai::InferenceFunction {
  std::vector<Frame> frames;
  std::vector<int> presentFlags;
  void run(const std::map<std::string, const coreai::NDArray*>& inputs,
           const std::map<std::string, coreai::NDArray*>&,
           const std::map<std::string, coreai::NDArray*>& outputs) override {
    const auto& present = *inputs.at("present");
    const auto* flags = static_cast<const std::uint16_t*>(present.data());
    int on = 0;
    for (std::int64_t i = 0; i < present.count(); ++i) on += coreml::halfToFloat(flags[i]) == 1.0f;
    presentFlags.push_back(on);
    const auto& frame = frames[std::min(presentFlags.size(), frames.size()) - 1];
    std::memcpy(outputs.at("codes")->data(), frame.data(), frame.size() * 4);
  }
};

struct ScriptedDepthBundle : coreai::AIModel {
  std::shared_ptr<ScriptedDepthFunction> function = std::make_shared<ScriptedDepthFunction>();
  std::vector<std::string> functionNames() const override { return {"depth_frame"}; }
  std::optional<coreai::InferenceFunctionDescriptor> functionDescriptor(
      const std::string&) const override {
    using coreai::ScalarType;
    coreai::InferenceFunctionDescriptor descriptor;
    descriptor.inputs["h"] = {{1, 2048}, ScalarType::float16};
    descriptor.inputs["sched"] = {{3, 12}, ScalarType::float16};
    descriptor.inputs["noise"] = {{24204}, ScalarType::float16};
    descriptor.inputs["present"] = {{24204}, ScalarType::float16};
    descriptor.inputs["params"] = {{4}, ScalarType::float16};
    descriptor.outputs["codes"] = {{12}, ScalarType::int32};
    return descriptor;
  }
  std::shared_ptr<coreai::InferenceFunction> loadFunction(const std::string&) override {
    return function;
  }
};

struct ScriptedDepthRuntime : coreai::Runtime {
  std::shared_ptr<ScriptedDepthBundle> bundle = std::make_shared<ScriptedDepthBundle>();
  std::vector<fs::path> opened;
  std::shared_ptr<coreai::AIModel> loadModel(const fs::path& path,
                                             const coreai::SpecializationOptions&) override {
    opened.push_back(path);
    return bundle;
  }
  void deleteCacheEntries(const fs::path&) override {}
};

// The pack's speech models with the depth decoder of a Core AI bundle instead.
LFM3AudioModels withCoreAIDepth(LFM3AudioModels models, const fs::path& bundle) {
  auto speech = *models.speech;
  speech.depth = LFM3AudioSpeechModels::CoreAIDepth{bundle};
  models.speech = std::make_shared<const LFM3AudioSpeechModels>(std::move(speech));
  return models;
}

TEST(LFM3AudioSynthesisTest, TheCoreAIDepthDecoderIsOpenedAndItsCodesChecked) {
  // The end-of-audio frame's embedding leads to the stop token.
  SpeechPack pack({{}, {{kEndOfAudioCode, kStopPeak}}});
  const fs::path bundle = pack.dir.path() / "coreai" / "DepthDecoder-fp16-gpu.aimodel";
  EXPECT_EQ(errorOf([&] { LFM3AudioManager(withCoreAIDepth(pack.models(), bundle)); }),
            LFM3AudioModels::coreAIRequired);
  EXPECT_EQ(lfm3_test::lfm3ErrorOf([&] {
              LFM3AudioSpeechRuntime(withCoreAIDepth(pack.models(), bundle).speech, nullptr);
            }).detail(),
            "no depth decoder loaded");

  const auto runtime = std::make_shared<ScriptedDepthRuntime>();
  coreai::installRuntime(runtime);
  struct Uninstall {
    ~Uninstall() { coreai::installRuntime(nullptr); }
  } uninstall;
  LFM3AudioManager manager(withCoreAIDepth(pack.models(), bundle));
  EXPECT_EQ(runtime->opened, std::vector<fs::path>{bundle});
  auto& function = *runtime->bundle->function;
  function.frames = {frameOf(5), frameOf(6), frameOf(kEndOfAudioCode)};
  auto result = manager.synthesize("Hi", LFM3AudioVoice::female, "English", 2, 10);
  EXPECT_TRUE(result.finished);
  EXPECT_EQ(result.frames, 2);
  EXPECT_EQ(result.samples, pack.reference({frameOf(5), frameOf(6)}));
  EXPECT_EQ(function.presentFlags, (std::vector<int>{0, 12, 24}));

  // Codes outside 0...2016 stop the synthesis before anything is recorded, queued or fed.
  for (const std::int32_t bad : {2017, -1}) {
    Frame frame = frameOf(5);
    frame[11] = bad;
    function.frames = {frame};
    function.presentFlags.clear();
    const auto error = lfm3_test::lfm3ErrorOf(
        [&] { manager.synthesize("Hi", LFM3AudioVoice::female, "English", 2, 10); });
    EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::processingFailed);
    EXPECT_EQ(error.detail(), "depth decoder code " + std::to_string(bad));
    EXPECT_EQ(function.presentFlags.size(), 1u);
  }
  function.frames = {frameOf(5), frameOf(kEndOfAudioCode)};
  function.presentFlags.clear();
  result = manager.synthesize("Hi", LFM3AudioVoice::female, "English", 2, 10);
  EXPECT_EQ(result.frames, 1);
  EXPECT_EQ(function.presentFlags, (std::vector<int>{0, 12}));

  // An end-of-audio frame leaves the presence history alone: once the audio-start token
  // resumes audio, the next frame is handed the first frame's codes only.
  SpeechPack resuming({{}, {{kEndOfAudioCode, kAudioStartPeak}}});
  LFM3AudioManager resumed(withCoreAIDepth(resuming.models(), bundle));
  function.frames = {frameOf(5), frameOf(kEndOfAudioCode), frameOf(7)};
  function.presentFlags.clear();
  result = resumed.synthesize("Hi", LFM3AudioVoice::female, "English", 2, 2);
  EXPECT_EQ(result.frames, 2);
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(function.presentFlags, (std::vector<int>{0, 12, 12}));
  EXPECT_EQ(result.samples, resuming.reference({frameOf(5), frameOf(7)}));
}

}  // namespace
}  // namespace drovan
