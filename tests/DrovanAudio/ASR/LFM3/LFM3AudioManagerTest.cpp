#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "LFM3/LFM3AudioError.h"
#include "LFM3/LFM3AudioManager.h"
#include "LFM3TestModels.h"
#include "audio/TestAudio.h"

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
