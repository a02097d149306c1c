#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <latch>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "ASR/Streaming/NemotronMultilingual/NemotronVocabularyBias.h"
#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "asrmodels/TinyMultilingualModels.h"
#include "audio/TestAudio.h"
#include "coreml/Float16.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"
#include "coreml/MLState.h"
#include "dispatch/DispatchError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Manager = StreamingNemotronMultilingualAsrManager;
using test_support::asrmodels::MultilingualVariantOptions;
using test_support::asrmodels::writeMultilingualVariantFolder;
using Table = std::map<std::pair<int, int>, int>;

constexpr int kBlank = 32;            // the tiny vocabulary's blank id
constexpr std::size_t kChunk = 2560;  // 16 mel frames × 160 samples; two encoder frames

// The script every step kind must follow. Signatures are stream frames (two per chunk).
Table script() {
  Table t;
  t[{0, kBlank}] = 5;  // frame 0: two tokens, then blank
  t[{0, 5}] = 6;
  t[{1, 6}] = 7;   // frame 1 starts from the token frame 0 ended with
  t[{2, 7}] = 20;  // a language tag: no timing, sets the language
  t[{2, 20}] = 8;
  for (int k = 8; k < 19; ++k) t[{3, k}] = k + 1;  // eleven in a row: ten are taken
  t[{4, 18}] = 19;                                 // the next frame starts from the tenth
  t[{5, 19}] = 3;
  return t;
}

struct Decoded {
  std::string text;
  std::vector<int> ids;
  std::vector<double> starts;
  std::optional<std::string> language;
  bool operator==(const Decoded&) const = default;
};

std::vector<float> tone(std::size_t samples, float amplitude = 0.1f) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  }
  return out;
}

class MultilingualChunkTest : public ::testing::Test {
 protected:
  void TearDown() override { Manager::setEnvironmentReader(nullptr); }

  std::unique_ptr<Manager> load(MultilingualVariantOptions options) {
    if (!options.decodeTable) options.decodeTable = script();
    const auto folder = dir_.path() / ("v" + std::to_string(counter_++));
    writeMultilingualVariantFolder(folder, options);
    auto manager = std::make_unique<Manager>();
    manager->loadModels(folder);
    return manager;
  }

  static Decoded finish(Manager& manager) {
    const auto result = manager.finishWithTokenTimings();
    Decoded d{result.text, {}, {}, manager.lastDecodeStats().detectedLanguage};
    for (const auto& timing : result.timings) {
      d.ids.push_back(timing.tokenId);
      d.starts.push_back(timing.startTime);
    }
    return d;
  }

  static void environment(std::map<std::string, std::string> values) {
    Manager::setEnvironmentReader([values](const std::string& name) -> std::optional<std::string> {
      const auto it = values.find(name);
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  }

  void rescueAndMerge(bool forcedPrefix);

  foundation::TemporaryDirectory dir_;
  int counter_ = 0;
};

MultilingualVariantOptions bare() { return {}; }
MultilingualVariantOptions fusedB1() {
  MultilingualVariantOptions o;
  o.decoder = o.joint = false;
  o.decoderJoint = true;
  return o;
}
MultilingualVariantOptions fusedB2() {
  MultilingualVariantOptions o;
  o.decoder = o.joint = false;
  o.decoderJointArgmax = true;
  return o;
}
MultilingualVariantOptions projectedB3() {
  MultilingualVariantOptions o;
  o.decoder = o.joint = false;
  o.decoderJointNoEncProj = true;
  o.encoderProj = true;
  return o;
}

// The batched joint scores windows; a hit is drained by the bare pair.
MultilingualVariantOptions speculative() {
  MultilingualVariantOptions o;
  o.jointNoEncProjBatched = true;
  o.encoderProj = true;
  return o;
}

// --- The greedy loop over every step kind --------------------------------------------------

TEST_F(MultilingualChunkTest, EveryStepKindDecodesTheScript) {
  const Decoded expected{"w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w3",
                         {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 3},
                         {0.0, 0.0, 0.08, 0.16, 0.24, 0.24, 0.24, 0.24, 0.24, 0.24, 0.24, 0.24,
                          0.24, 0.24, 0.32, 0.40},
                         "en"};
  auto stateful = bare();
  stateful.statefulEncoder = true;
  auto prealloc = fusedB1();
  const std::vector<std::pair<std::string, MultilingualVariantOptions>> kinds = {
      {"bare pair", bare()},    {"B1", fusedB1()},      {"B2", fusedB2()},
      {"B3+B1", projectedB3()}, {"stateful", stateful}, {"speculative", speculative()}};
  for (const auto& [name, options] : kinds) {
    SCOPED_TRACE(name);
    auto manager = load(options);
    const auto audio = tone(3 * kChunk);
    manager->process(std::span<const float>(audio).first(kChunk + 100));
    manager->process(std::span<const float>(audio).subspan(kChunk + 100));
    const auto decoded = finish(*manager);
    EXPECT_EQ(decoded.text, expected.text);
    EXPECT_EQ(decoded.ids, expected.ids);
    ASSERT_EQ(decoded.starts.size(), expected.starts.size());
    for (std::size_t i = 0; i < decoded.starts.size(); ++i) {
      EXPECT_NEAR(decoded.starts[i], expected.starts[i], 1e-9) << i;
    }
    EXPECT_EQ(decoded.language, expected.language);
    EXPECT_EQ(manager->lastDecodeStats().processedChunks, 3);
    // The caches counted three encoder runs from 1, and the decoder carries the last token.
    EXPECT_EQ(manager->streamingState().cacheLen->number(0), 4.0);
    EXPECT_EQ(manager->streamingState().lastToken, 3);
  }
  // Fresh token arrays at every step give the same tokens.
  environment({{"DROVANAUDIO_DISABLE_TOKEN_PREALLOC", "0"}});
  auto manager = load(fusedB1());
  manager->process(tone(3 * kChunk));
  EXPECT_EQ(finish(*manager).ids, expected.ids);
}

TEST_F(MultilingualChunkTest, ProjectedStepNeedsTheEncodersProjection) {
  auto options = projectedB3();
  options.encoderProj = false;
  auto manager = load(options);
  try {
    manager->process(tone(kChunk));
    FAIL() << "decoded without a step model it can run";
  } catch (const ASRError& error) {
    EXPECT_NE(std::string(error.what()).find("No decode path"), std::string::npos);
  }
  // With the bare pair beside it, the frames without a projection go through the pair.
  options.decoder = options.joint = true;
  manager = load(options);
  manager->process(tone(kChunk));
  EXPECT_EQ(finish(*manager).ids, (std::vector<int>{5, 6, 7}));
}

// --- Speculative blank windows ------------------------------------------------------------

TEST_F(MultilingualChunkTest, SpeculativeWindowsGiveTheGreedyLoopsTokens) {
  // One chunk of ten frames, windows of four: frames 0-3 blank; a hit at row 1 of the window
  // at 4 (frame 5) with ten tokens on that frame (an eleventh is scripted); a language tag hit
  // at frame 7; a hit at row 0 of the window at 8; a last window of one frame whose padding
  // rows, read as frame 0, would emit w7.
  Table table;
  for (int k = 5; k < 15; ++k) table[{5, k == 5 ? kBlank : k - 1}] = k;
  table[{5, 14}] = 15;
  table[{7, 14}] = 20;
  table[{7, 20}] = 3;
  table[{8, 3}] = 19;
  table[{0, 19}] = 7;
  const std::vector<int> ids = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 3, 19};
  const std::vector<double> starts = {0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.56, 0.64};
  const std::size_t chunk = 10 * 1280;

  auto withB1 = fusedB1();
  withB1.decoder = true;
  auto withB2 = fusedB2();
  withB2.decoder = true;
  auto withB3 = projectedB3();
  withB3.decoder = true;
  auto half = speculative();
  half.batchedLogitsFloat16 = true;
  const std::vector<std::pair<std::string, MultilingualVariantOptions>> drains = {
      {"bare pair", speculative()},
      {"B1", withB1},
      {"B2", withB2},
      {"B3+B1", withB3},
      {"float16 logits", half}};
  for (auto [name, options] : drains) {
    SCOPED_TRACE(name);
    options.jointNoEncProjBatched = options.encoderProj = true;
    options.encoderFrames = 10;
    options.chunkMelFrames = 80;
    options.decodeTable = table;
    for (const std::string setting : {"", "0", "No"}) {
      SCOPED_TRACE("DROVANAUDIO_ENABLE_SMART_SPECULATIVE=" + setting);
      environment({{"DROVANAUDIO_ENABLE_SMART_SPECULATIVE", setting}});
      auto manager = load(options);
      ASSERT_EQ(manager->jointNoEncProjBatchedK(), 4);
      manager->process(tone(chunk));
      const auto decoded = finish(*manager);
      EXPECT_EQ(decoded.ids, ids);
      ASSERT_EQ(decoded.starts.size(), starts.size());
      for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_NEAR(decoded.starts[i], starts[i], 1e-9) << i;
      }
      EXPECT_EQ(decoded.language, "en");
      EXPECT_EQ(manager->streamingState().lastToken, 19);
      // Windows at 0 and 9 (blank), 4, 6 and 8 (hits): none when switched off.
      const bool on = setting.empty();
      EXPECT_EQ(manager->specWindowsTotal(), on ? 5 : 0);
      EXPECT_EQ(manager->specWindowsAllBlank(), on ? 2 : 0);
      EXPECT_EQ(manager->specWindowsHitNonBlank(), on ? 3 : 0);
    }
  }
}

// --- A chunk is all or nothing ---------------------------------------------------------------

struct SessionView {
  std::vector<int> ids;
  double cacheLen = 0;
  std::int32_t lastToken = 0;
  std::vector<float> h;
  std::size_t pending = 0;
  std::int64_t processed = 0;
  std::vector<float> encoderRuns;
  bool operator==(const SessionView&) const = default;
};

SessionView view(Manager& manager) {
  SessionView v;
  for (const auto& timing : manager.getTokenTimings()) v.ids.push_back(timing.tokenId);
  const auto state = manager.streamingState();
  v.cacheLen = state.cacheLen->number(0);
  v.lastToken = state.lastToken;
  v.h = state.hState->toFloats();
  v.pending = manager.pendingSampleCount();
  v.processed = manager.processedChunks();
  if (state.encoderState)
    v.encoderRuns = state.encoderState->multiArray("encoder_cache")->toFloats();
  return v;
}

TEST_F(MultilingualChunkTest, FailingStepKeepsNothingOfItsChunk) {
  // Stream frame 5 (the second frame of chunk 3) is beyond the table: its step fails after
  // frame 4 has emitted a token.
  auto stateful = bare();
  stateful.statefulEncoder = true;
  const std::vector<std::pair<std::string, MultilingualVariantOptions>> kinds = {
      {"bare pair", bare()},    {"B1", fusedB1()},      {"B2", fusedB2()},
      {"B3+B1", projectedB3()}, {"stateful", stateful}, {"speculative", speculative()}};
  for (auto [name, options] : kinds) {
    SCOPED_TRACE(name);
    options.tableSignatures = 5;
    auto manager = load(options);
    manager->process(tone(2 * kChunk));
    const auto before = view(*manager);
    ASSERT_EQ(before.processed, 2);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_ANY_THROW(manager->process(tone(attempt == 0 ? kChunk : 0)));
      const auto after = view(*manager);
      EXPECT_EQ(after.ids, before.ids);            // frame 4's token 19 is not kept, nor repeated
      EXPECT_EQ(after.cacheLen, before.cacheLen);  // the chunk's context is not encoded twice
      EXPECT_EQ(after.lastToken, before.lastToken);
      EXPECT_EQ(after.h, before.h);
      EXPECT_EQ(after.encoderRuns, before.encoderRuns);
      EXPECT_EQ(after.processed, 2);
      EXPECT_EQ(after.pending, kChunk);
    }
    EXPECT_EQ(manager->chunkCount(), 4);
  }
}

TEST_F(MultilingualChunkTest, ChunkThatFailedOnceDecodesAsIfItNeverHad) {
  Decoded clean;
  {
    auto manager = load(fusedB1());
    manager->process(tone(3 * kChunk));
    clean = finish(*manager);
  }
  // A wrong output buffer makes one model fail until it is put right.
  for (const std::string model : {"encoder", "decoder_joint"}) {
    SCOPED_TRACE(model);
    auto manager = load(fusedB1());
    manager->process(tone(kChunk));
    const auto options = model == "encoder" ? manager->predictionOptions().encoder
                                            : manager->predictionOptions().decoderJoint;
    ASSERT_TRUE(options);
    const std::string output = model == "encoder" ? "encoded" : "logits";
    const auto good = options->outputBackings.at(output);
    options->outputBackings[output] = MLMultiArray::make({1, 1}, MLMultiArrayDataType::float32);
    EXPECT_ANY_THROW(manager->process(tone(2 * kChunk)));
    EXPECT_EQ(manager->processedChunks(), 1);
    options->outputBackings[output] = good;
    manager->process(std::span<const float>());
    EXPECT_EQ(finish(*manager), clean);
  }
}

TEST_F(MultilingualChunkTest, UnexpectedOutputShapesFailWithTheirName) {
  // The folder's metadata says a narrower encoder than the encoder gives.
  auto manager = load(fusedB1());
  const auto folder = dir_.path() / "narrow";
  auto options = fusedB1();
  options.decodeTable = script();
  writeMultilingualVariantFolder(folder, options);
  options.encoderDim = 4;
  {
    std::ofstream(folder / "metadata.json")
        << test_support::asrmodels::multilingualMetadataJson(options);
  }
  manager->loadModels(folder);
  try {
    manager->process(tone(kChunk));
    FAIL() << "an encoder wider than its step buffer was read";
  } catch (const ASRError& error) {
    EXPECT_NE(std::string(error.what()).find("\"encoded\""), std::string::npos) << error.what();
  }
  EXPECT_EQ(manager->processedChunks(), 0);
}

TEST_F(MultilingualChunkTest, ResetFromAnotherThreadNeverMeetsAHalfDecodedStream) {
  auto manager = load(bare());
  std::latch inside(1), release(1);
  bool first = true;
  manager->setPartialCallback([&](const std::string&) {
    if (!first) return;
    first = false;
    inside.count_down();
    release.wait();
  });
  // A reset asked for while the first of three chunks publishes waits for all three.
  std::thread streaming([&] { manager->process(tone(3 * kChunk)); });
  inside.wait();
  std::atomic<bool> resetDone = false;
  std::thread resetting([&] {
    manager->reset();
    resetDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(resetDone);
  release.count_down();
  streaming.join();
  resetting.join();
  EXPECT_EQ(manager->processedChunks(), 0);
  EXPECT_TRUE(manager->getTokenTimings().empty());
  EXPECT_EQ(manager->streamingState().cacheLen->number(0), 1.0);
  EXPECT_EQ(manager->streamingState().lastToken, kBlank);
  // The fresh session decodes from the start of the script.
  manager->process(tone(kChunk));
  EXPECT_EQ(finish(*manager).ids, (std::vector<int>{5, 6, 7}));

  // A callback that calls back in gets an error; its chunk still counts as decoded.
  manager->setPartialCallback([&](const std::string&) { manager->reset(); });
  EXPECT_THROW(manager->process(tone(2 * kChunk)), dispatch::DispatchError);
  EXPECT_EQ(manager->processedChunks(), 2);
  EXPECT_EQ(manager->pendingSampleCount(), kChunk);
}

// --- Blank-span rescue ----------------------------------------------------------------------

// One 80 ms window as sox makes it: a 440 Hz tone burst at a tenth of full scale, or silence.
const std::vector<float>& soxWindow(bool burst) {
  static const auto make = [](bool toneBurst) {
    const test_support::audio::TempDir dir;
    const auto file = dir / "window.wav";
    test_support::audio::run("sox -n -r 16000 -c 1 -b 16 " +
                             test_support::audio::shellQuote(file.string()) +
                             " synth 0.08 sine 440 vol " + (toneBurst ? "0.1" : "0"));
    return AudioConverter().resampleAudioFile(file);
  };
  static const std::vector<float> windows[2] = {make(false), make(true)};
  return windows[burst ? 1 : 0];
}

// Windows of 80 ms: 'S' a tone burst, '.' silence.
std::vector<float> windows(const std::string& levels) {
  std::vector<float> out;
  for (const char level : levels) {
    const auto& w = soxWindow(level == 'S');
    EXPECT_EQ(w.size(), 1280u);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// A fresh decode (signatures from 0, last token `first`) emits w5 <en> w6; the live stream meets
// that state only in its first chunk, which is silent. Signature 6 after w6 gives an id without
// a vocabulary piece: no lexical content, so it does not make a span look decoded.
Table rescueTable(int first = kBlank) {
  Table t;
  t[{0, first}] = 5;
  t[{1, 5}] = 20;
  t[{1, 20}] = 6;
  t[{6, 6}] = 25;
  return t;
}

struct LiveView {
  double cacheLen = 0;
  std::int32_t lastToken = 0;
  std::vector<float> h, c, melCache;
  std::int64_t processed = 0, chunks = 0;
  bool prefetched = false;
  bool operator==(const LiveView&) const = default;
};

LiveView liveView(Manager& manager) {
  const auto state = manager.streamingState();
  return {state.cacheLen->number(0),  state.lastToken,
          state.hState->toFloats(),   state.cState->toFloats(),
          state.melCache->toFloats(), manager.processedChunks(),
          manager.chunkCount(),       manager.hasPrefetchedChunk()};
}

TEST_F(MultilingualChunkTest, BlankSpanIsDecodedAgainAndMergedByTime) {
  // Silence (0-3), speech the live decode leaves blank (4-5), silence (6-7): the span closes at
  // window 7 with three windows of pre-roll, and its audio from frame 1 is decoded again. The
  // fifth chunk is encoded ahead while the fourth decodes, before the rescue runs. With the
  // forced prefix the second decode, like the stream, starts from the language tag.
  for (const bool prefix : {false, true}) {
    SCOPED_TRACE(prefix ? "forced prefix" : "no prefix");
    rescueAndMerge(prefix);
  }
}

void MultilingualChunkTest::rescueAndMerge(bool prefix) {
  const auto audio = windows("....SS....");
  const auto run = [&](bool rescue, std::vector<std::string>* partials) {
    if (rescue) {
      environment({});
    } else {
      environment({{"DROVANAUDIO_DISABLE_BLANK_RESCUE", "yes"}});
    }
    auto options = bare();
    options.decodeTable = rescueTable(prefix ? 20 : kBlank);
    auto manager = load(options);
    if (prefix) {
      manager->setLanguage("en");
      manager->setForcedPrefix(true);
    }
    if (partials) {
      manager->setPartialCallback(
          [partials](const std::string& text) { partials->push_back(text); });
    }
    manager->process(std::span<const float>(audio).first(4 * kChunk));
    return manager;
  };
  std::vector<std::string> partials;
  auto rescued = run(true, &partials);
  auto live = run(false, nullptr);

  // w5 <en> w6 come back at frames 1 and 2; the tag is dropped; the id found at frame 7, past
  // the span's end, is stamped at its end (frame 6); all go in front of the live id of frame 6.
  std::vector<int> ids;
  std::vector<double> starts;
  for (const auto& timing : rescued->getTokenTimings()) {
    ids.push_back(timing.tokenId);
    starts.push_back(timing.startTime);
  }
  EXPECT_EQ(ids, (std::vector<int>{5, 6, 5, 6, 25, 25}));
  const std::vector<double> want = {0.0, 0.08, 0.08, 0.16, 0.48, 0.48};
  ASSERT_EQ(starts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(starts[i], want[i], 1e-9) << i;
  EXPECT_NEAR(rescued->getTokenTimings()[4].endTime, 0.56, 1e-9);
  EXPECT_EQ(rescued->detectedBlankSpanCount(), 1);
  EXPECT_EQ(rescued->blankRescueCount(), 1);
  EXPECT_EQ(live->detectedBlankSpanCount(), 0);
  // The live session goes on exactly where it was.
  EXPECT_EQ(liveView(*rescued), liveView(*live));
  // Partials hold back what a rescue could still put in front: after the first chunk only the
  // tokens at or before its tail's first frame (0), then frame 1; nothing new while the span is
  // open; everything once it closed.
  EXPECT_EQ(partials, (std::vector<std::string>{"w5", "w5 w6", "w5 w6 w5 w6"}));

  rescued->process(std::span<const float>(audio).subspan(4 * kChunk));
  live->process(std::span<const float>(audio).subspan(4 * kChunk));
  EXPECT_EQ(liveView(*rescued), liveView(*live));
  EXPECT_EQ(rescued->getTokenTimings().size(), live->getTokenTimings().size() + 3);
}

TEST_F(MultilingualChunkTest, FailedRescueLeavesTheTranscriptAsItWas) {
  // The rescue decodes five slices (signatures 0-9) where the live stream used eight
  // signatures: its last slice fails after the first ones emitted tokens.
  const auto audio = windows("....SS..");
  const auto run = [&](bool rescue) {
    if (rescue) {
      environment({});
    } else {
      environment({{"DROVANAUDIO_DISABLE_BLANK_RESCUE", "1"}});
    }
    auto options = bare();
    options.decodeTable = rescueTable();
    options.tableSignatures = 8;
    auto manager = load(options);
    if (rescue) {
      EXPECT_ANY_THROW(manager->process(audio));
    } else {
      manager->process(audio);
    }
    return manager;
  };
  auto rescued = run(true);
  auto live = run(false);
  EXPECT_EQ(rescued->getTokenTimings(), live->getTokenTimings());
  EXPECT_EQ(rescued->getPartialTranscript(), live->getPartialTranscript());
  EXPECT_EQ(liveView(*rescued), liveView(*live));
  // The chunk had completed: it is not decoded again.
  EXPECT_EQ(rescued->pendingSampleCount(), 0u);
  EXPECT_EQ(rescued->detectedBlankSpanCount(), 1);
  EXPECT_EQ(rescued->blankRescueCount(), 0);
  rescued->process(std::span<const float>());
  EXPECT_EQ(rescued->getTokenTimings(), live->getTokenTimings());
}

TEST_F(MultilingualChunkTest, SpansCloseOnTheSecondSilentWindow) {
  struct Case {
    std::string levels;
    std::int64_t detected;
    std::map<std::string, std::string> env = {};
    bool lexicalLiveDecode = false;
  };
  std::string overflowing(190, 'S');  // 243 200 samples: its audio is dropped
  overflowing += "..";
  const std::vector<Case> cases = {
      {"SS..", 1},
      {"S...", 0},  // one speech window
      {"S.S...", 1},
      {"SS..SS..", 2},
      {"SS", 1},  // closed by finish()
      {"....SS.S", 1},
      {overflowing, 0},
      {"SS..", 0, {{"DROVANAUDIO_DISABLE_BLANK_RESCUE", ""}}},
      {"SS..", 0, {{"DROVANAUDIO_RESCUE_RMS_THRESHOLD", "-1"}}},
      {"SS..", 1, {{"DROVANAUDIO_RESCUE_RMS_THRESHOLD", " 0.5"}}},  // unparsable: the default
      {"SS..", 0, {{"DROVANAUDIO_RESCUE_RMS_THRESHOLD", "0.5"}}},   // the tone is silent
      {"SS..", 0, {}, true},  // the live decode found words in it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels.size() > 20 ? "overflowing" : c.levels);
    environment(c.env);
    auto options = bare();
    options.decodeTable = c.lexicalLiveDecode ? script() : Table{};
    options.tableSignatures = static_cast<int>(c.levels.size()) + 8;
    auto manager = load(options);
    manager->process(windows(c.levels));
    manager->finish();
    EXPECT_EQ(manager->detectedBlankSpanCount(), c.detected);
    EXPECT_EQ(manager->blankRescueCount(), 0);  // the second decode finds nothing either
  }
}

TEST(MultilingualPartials, PublishableTokensStopAtTheRescueBoundary) {
  // Tokens at frames 0, 2, 4 (a piece without letters), 12 and 20; tags 20 and 21.
  std::vector<TokenTiming> timings;
  const std::vector<std::pair<int, std::string>> stamped = {
      {0, "\u2581a"}, {2, "\u2581b"}, {4, "\u2581,"}, {12, "\u2581c"}, {20, "\u2581d"}};
  for (const auto& [frame, piece] : stamped) {
    TokenTiming t;
    t.token = piece;
    t.startTime = frame * 0.08;
    timings.push_back(t);
  }
  const std::vector<std::int64_t> ids = {20, 1, 2, 21, 3, 4, 5};
  const std::set<std::int64_t> tags = {20, 21};
  struct Case {
    std::string what;
    std::int64_t start, last, preRoll;
    std::optional<bool> overflowed;
    std::int64_t tail;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"no span: the tail's first frame", 0, 0, 0, std::nullopt, 4, {20, 1, 2, 21, 3}},
      {"no span, a tail before the stream", 0, 0, 0, std::nullopt, -3, {20, 1}},
      {"open span: its first sample", 6, 6, 3, false, 99, {20, 1, 2, 21}},
      {"open span near a comma only", 5, 5, 0, false, 99, {20, 1, 2, 21, 3}},
      {"a word five frames after the last speech", 7, 7, 0, false, 0, ids},
      {"a word one frame before the start", 13, 14, 0, false, 0, ids},
      {"words two frames away", 14, 14, 0, false, 0, {20, 1, 2, 21, 3, 4}},
      {"overflowed span", 30, 30, 0, true, 0, ids},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Manager::publishableTokenIds(ids, timings, tags, c.start, c.last, c.preRoll,
                                           c.overflowed, c.tail),
              c.want)
        << c.what;
  }
  // Nothing stamped at or before the boundary: the leading tags alone.
  EXPECT_EQ(Manager::publishableTokenIds({20, 21, 1}, {timings[1]}, tags, 0, 0, 0, std::nullopt, 1),
            (std::vector<std::int64_t>{20, 21}));
  EXPECT_TRUE(Manager::hasLexicalContent("\u2581\u0301"));  // a mark
  EXPECT_TRUE(Manager::hasLexicalContent("\u0663"));        // a number
  EXPECT_FALSE(Manager::hasLexicalContent("\u2581!\u20ac"));

  // The blankness test looks from one frame before the span to five after its last speech.
  const struct {
    const char* what;
    std::int64_t start, last;
    bool lexical;
  } spans[] = {
      {"a comma only", 5, 5, false},
      {"a word one frame before the start", 13, 14, true},
      {"a word five frames after the last speech", 7, 7, true},
      {"words two frames away on both sides", 14, 14, false},
      {"a word inside", 19, 30, true},
      {"after every word", 22, 40, false},
  };
  for (const auto& c : spans)
    EXPECT_EQ(Manager::spanHasLexicalToken(timings, c.start, c.last), c.lexical) << c.what;
  // Each call stands alone: timings out of order, or fewer than before, are read afresh.
  const std::vector<TokenTiming> reversed(timings.rbegin(), timings.rend());
  EXPECT_TRUE(Manager::spanHasLexicalToken(reversed, 1, 1));
  EXPECT_FALSE(Manager::spanHasLexicalToken({timings[2]}, 4, 4));
  EXPECT_FALSE(Manager::spanHasLexicalToken({}, 0, 100));
}

// --- Look-ahead ----------------------------------------------------------------------------

TEST_F(MultilingualChunkTest, LookAheadFeedsTheEncoderWhatTheChunkWouldHave) {
  // Three chunks in one call: the second and third are encoded while the one before decodes,
  // unless switched off (any value). Tokens, caches and the kept mel frames come out the same.
  const auto audio = tone(3 * kChunk + 700);
  struct Run {
    Decoded decoded;
    double cacheLen = 0;
    std::vector<float> melCache;
  };
  const auto run = [&](std::map<std::string, std::string> env, MultilingualVariantOptions o) {
    environment(std::move(env));
    auto manager = load(o);
    manager->process(audio);
    Run r;
    const auto state = manager->streamingState();
    r.cacheLen = state.cacheLen->number(0);
    r.melCache = state.melCache->toFloats();
    r.decoded = finish(*manager);
    return r;
  };
  for (const auto& options : {bare(), projectedB3()}) {
    const auto ahead = run({}, options);
    const auto alone = run({{"DROVANAUDIO_DISABLE_TRIPLE_STAGE", "0"}}, options);
    EXPECT_EQ(ahead.decoded, alone.decoded);
    EXPECT_EQ(ahead.cacheLen, 4.0);
    EXPECT_EQ(ahead.cacheLen, alone.cacheLen);
    EXPECT_EQ(ahead.melCache, alone.melCache);
  }
}

TEST_F(MultilingualChunkTest, ChunkFailingAfterItsLookAheadKeepsItsOwnEncoderOutput) {
  // Frame 3 (the second chunk's second frame) fails. The second chunk was encoded ahead while
  // the first decoded; after the failure its output waits, and the retry decodes it without
  // running the encoder again.
  auto options = bare();
  options.tableSignatures = 3;
  auto manager = load(options);
  EXPECT_ANY_THROW(manager->process(tone(2 * kChunk)));
  EXPECT_EQ(manager->processedChunks(), 1);
  EXPECT_TRUE(manager->hasPrefetchedChunk());
  EXPECT_EQ(manager->streamingState().cacheLen->number(0), 3.0);
  EXPECT_EQ(manager->pendingSampleCount(), kChunk);
  EXPECT_ANY_THROW(manager->process(std::span<const float>()));
  EXPECT_TRUE(manager->hasPrefetchedChunk());
  EXPECT_EQ(manager->streamingState().cacheLen->number(0), 3.0);
  EXPECT_EQ(manager->getTokenTimings().size(), 3u);  // the first chunk's, once
  manager->reset();
  EXPECT_FALSE(manager->hasPrefetchedChunk());
}

TEST_F(MultilingualChunkTest, FailingLookAheadCostsTheNextChunkOnly) {
  // The encoder fails from its second chunk on, first in the look-ahead the first chunk starts:
  // the first chunk still counts, once, and its error is reported; the second stays pending.
  auto options = bare();
  options.encoderRunLimit = 1;
  auto manager = load(options);
  EXPECT_ANY_THROW(manager->process(tone(2 * kChunk)));
  EXPECT_EQ(manager->processedChunks(), 1);
  EXPECT_EQ(manager->pendingSampleCount(), kChunk);
  EXPECT_FALSE(manager->hasPrefetchedChunk());
  EXPECT_EQ(manager->streamingState().cacheLen->number(0), 2.0);
  EXPECT_ANY_THROW(manager->process(std::span<const float>()));
  EXPECT_EQ(manager->processedChunks(), 1);
  std::vector<int> ids;
  for (const auto& timing : manager->getTokenTimings()) ids.push_back(timing.tokenId);
  EXPECT_EQ(ids, (std::vector<int>{5, 6, 7}));
}

// --- Vocabulary bias -------------------------------------------------------------------------

using Candidates = std::map<std::int64_t, float>;

Candidates candidates(NemotronVocabularyBias& bias) {
  Candidates out;
  for (const auto& c : bias.currentCandidates()) out[c.tokenId] = c.boost;
  return out;
}

TEST(MultilingualVocabularyBias, CandidatesBeginAndContinueTerms) {
  // ▁n 0, ▁ne 1, ▁new 2, ▁y 3, ▁york 4, york 5, <en> 6, ▁café (composed) 7, 東 8, 東京 9.
  const std::map<std::int64_t, std::string> vocabulary = {
      {0, "\u2581n"}, {1, "\u2581ne"}, {2, "\u2581new"},       {3, "\u2581y"}, {4, "\u2581york"},
      {5, "york"},    {6, "<en>"},     {7, "\u2581caf\u00e9"}, {8, "\u6771"},  {9, "\u6771\u4eac"}};
  auto bias = NemotronVocabularyBias::make({CustomVocabularyTerm("New  York")}, vocabulary);
  ASSERT_TRUE(bias);
  EXPECT_EQ(candidates(*bias), (Candidates{{1, 4.5f}, {2, 4.5f}}));
  bias->observe(2);
  EXPECT_EQ(candidates(*bias), (Candidates{{1, 4.5f}, {2, 4.5f}, {3, 4.5f}, {4, 4.5f}}));
  bias->observe(6);  // a language tag changes nothing
  EXPECT_EQ(candidates(*bias).size(), 4u);
  const auto context = bias->context();
  bias->observe(4);
  EXPECT_EQ(candidates(*bias).size(), 2u);
  bias->restoreContext(context);
  EXPECT_EQ(candidates(*bias).size(), 4u);
  bias->reset();
  EXPECT_EQ(candidates(*bias).size(), 2u);

  // Weights: at most 6.0 is taken, above it or NaN the default, 0 or less drops the term; a
  // token offered by several terms keeps the largest boost. Case and composition do not
  // matter; CJK text needs two characters and has no word marks.
  struct Case {
    std::vector<CustomVocabularyTerm> terms;
    std::optional<Candidates> want;
  };
  const std::vector<Case> cases = {
      {{CustomVocabularyTerm("new york", 6.0f)}, Candidates{{1, 6.0f}, {2, 6.0f}}},
      {{CustomVocabularyTerm("new york", 7.0f)}, Candidates{{1, 4.5f}, {2, 4.5f}}},
      {{CustomVocabularyTerm("new york", std::nanf(""))}, Candidates{{1, 4.5f}, {2, 4.5f}}},
      {{CustomVocabularyTerm("new york", 0.0f)}, std::nullopt},
      {{CustomVocabularyTerm("ne", 2.0f)}, std::nullopt},
      {{CustomVocabularyTerm(" n e ", 2.0f)}, std::nullopt},
      {{CustomVocabularyTerm("new", 1.0f), CustomVocabularyTerm("newt", 2.0f)},
       Candidates{{1, 2.0f}, {2, 2.0f}}},
      {{CustomVocabularyTerm("xyz", 1.0f, std::vector<std::string>{"CAFE\u0301S"})},
       Candidates{{7, 1.0f}}},
      {{CustomVocabularyTerm("\u6771\u4eac", 3.0f)}, Candidates{{8, 3.0f}, {9, 3.0f}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto made = NemotronVocabularyBias::make(cases[i].terms, vocabulary);
    ASSERT_EQ(made != nullptr, cases[i].want.has_value()) << i;
    if (made) {
      EXPECT_EQ(candidates(*made), *cases[i].want) << i;
    }
  }
}

TEST(MultilingualVocabularyBias, TermsMatchTheFormsIcuToolsGive) {
  // Decomposed and upper-case letters, the angstrom sign and sharp s: ICU's converter gives each
  // term's canonical lower-case form, and the vocabulary holds only those forms.
  const std::vector<std::string> terms = {"CAFE\u0301S", "\u212Bngstr\u00F6m", "STRA\u00DFE"};
  const test_support::audio::TempDir dir;
  {
    std::ofstream out(dir / "terms.txt", std::ios::binary);
    for (const auto& term : terms) out << term << "\n";
  }
  test_support::audio::run("uconv -f utf-8 -t utf-8 -x 'any-nfd; any-lower; any-nfc' " +
                           test_support::audio::shellQuote((dir / "terms.txt").string()) + " > " +
                           test_support::audio::shellQuote((dir / "forms.txt").string()));
  std::vector<std::string> forms;
  std::ifstream in(dir / "forms.txt", std::ios::binary);
  for (std::string line; std::getline(in, line);) forms.push_back(line);
  ASSERT_EQ(forms.size(), terms.size());
  std::map<std::int64_t, std::string> vocabulary;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    vocabulary[static_cast<std::int64_t>(i)] = "\u2581" + forms[i];
  }
  for (std::size_t i = 0; i < terms.size(); ++i) {
    auto raw = NemotronVocabularyBias::make({CustomVocabularyTerm(terms[i])}, vocabulary);
    ASSERT_TRUE(raw) << forms[i];
    EXPECT_EQ(candidates(*raw), (Candidates{{static_cast<std::int64_t>(i), 4.5f}})) << forms[i];
  }
}

TEST_F(MultilingualChunkTest, VocabularyBiasSteersLogitStepsAndBringsInTheFusedJoint) {
  // Each step's logits are one-hot (1.0); a term's 4.5 boost on "▁w7" outweighs any winner.
  const std::vector<int> scripted = {5, 6, 7};
  std::vector<int> steered(20, 7);  // ten a frame, two frames
  // The speculative window's blank rows turn into hits under the boost as well.
  for (const auto& options : {bare(), fusedB1(), projectedB3(), speculative()}) {
    auto manager = load(options);
    manager->setCustomVocabulary({CustomVocabularyTerm("w7 w8")});
    EXPECT_TRUE(manager->vocabularyBiasActive());
    manager->process(tone(kChunk));
    EXPECT_EQ(finish(*manager).ids, steered);
    EXPECT_EQ(manager->specWindowsHitNonBlank(), options.jointNoEncProjBatched ? 2 : 0);
  }
  // The argmax-only step gives no logits: the folder's decoder_joint is loaded for the terms
  // and used while they are set; without terms the argmax step runs again.
  auto both = fusedB2();
  both.decoderJoint = true;
  auto manager = load(both);
  ASSERT_FALSE(manager->models().decoderJoint);
  manager->setCustomVocabulary({CustomVocabularyTerm("w7 w8")});
  EXPECT_TRUE(manager->models().decoderJoint);
  manager->process(tone(kChunk));
  EXPECT_EQ(finish(*manager).ids, steered);
  manager->setCustomVocabulary({});
  EXPECT_FALSE(manager->vocabularyBiasActive());
  manager->process(tone(kChunk));
  // Stream frames 2 and 3 from the last steered token, as scripted.
  EXPECT_EQ(finish(*manager).ids, (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  // Without one, biasing stays off.
  manager = load(fusedB2());
  manager->setCustomVocabulary({CustomVocabularyTerm("w7 w8")});
  EXPECT_FALSE(manager->vocabularyBiasActive());
  manager->process(tone(kChunk));
  EXPECT_EQ(finish(*manager).ids, scripted);
  // Terms set before a load take effect with it.
  auto early = std::make_unique<Manager>();
  early->setCustomVocabulary({CustomVocabularyTerm("w7 w8")});
  EXPECT_FALSE(early->vocabularyBiasActive());
  const auto folder = dir_.path() / "early";
  auto o = fusedB1();
  o.decodeTable = script();
  writeMultilingualVariantFolder(folder, o);
  early->loadModels(folder);
  EXPECT_TRUE(early->vocabularyBiasActive());
}

TEST_F(MultilingualChunkTest, BiasFlipLineGoesToStandardError) {
  environment({{"DROVANAUDIO_BIAS_LOG", "yes"}});
  auto manager = load(fusedB1());
  manager->setCustomVocabulary({CustomVocabularyTerm("w7 w8", 2.5f)});
  ::testing::internal::CaptureStderr();
  manager->process(tone(kChunk));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "bias-flip: '\u2581w5'(1.0) -> '\u2581w7'(0.0)\n");
  EXPECT_NE(err.find("bias-flip: '<blank>'(1.0) -> '\u2581w7'(0.0)\n"), std::string::npos);
  for (const auto& off : {"", "0", "FALSE"}) {
    environment({{"DROVANAUDIO_BIAS_LOG", off}});
    manager->reset();
    ::testing::internal::CaptureStderr();
    manager->process(tone(kChunk));
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("bias-flip"), std::string::npos) << off;
  }
}

// --- Frame readers ---------------------------------------------------------------------------

std::shared_ptr<MLMultiArray> counting(std::vector<std::int64_t> shape,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  auto a = MLMultiArray::make(std::move(shape), type);
  for (std::int64_t i = 0; i < a->count(); ++i) a->setNumber(i, static_cast<double>(i % 1000));
  return a;
}

TEST(MultilingualFrameReaders, EncoderInputPlacesCacheAndChunk) {
  struct Case {
    std::optional<std::int64_t> cacheFrames;
    std::int64_t melFrames;
    // Expected source of positions 0…64 of bin 1: 'c' cache frame j, 'm' mel frame j, 0.
    std::vector<std::pair<char, std::int64_t>> expected;
  };
  const auto build = [](std::optional<std::int64_t> cache, std::int64_t mel) {
    std::vector<std::pair<char, std::int64_t>> e(65, {'0', 0});
    for (std::int64_t j = 0; j < cache.value_or(0); ++j) e[j] = {'c', j};
    for (std::int64_t j = 0; j < std::min<std::int64_t>(mel, 56); ++j) e[9 + j] = {'m', j};
    return e;
  };
  for (const auto& [cache, mel] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {std::nullopt, 40}, {9, 60}, {5, 12}}) {
    const auto melArray = counting({1, 2, mel});
    const auto cacheArray = cache ? counting({1, 2, *cache}) : nullptr;
    for (std::int64_t j = 0; j < (cache ? *cache : 0); ++j)
      cacheArray->setNumber(std::vector<std::int64_t>{0, 1, j}, 500 + j);
    const auto in = Manager::makeEncoderInput(cacheArray.get(), *melArray, 65, 2, 9);
    ASSERT_EQ(in->shape(), (std::vector<std::int64_t>{1, 2, 65}));
    const auto e = build(cache, mel);
    for (std::int64_t p = 0; p < 65; ++p) {
      const double got = in->number(std::vector<std::int64_t>{0, 1, p});
      const double want = e[p].first == 'c'   ? 500.0 + static_cast<double>(e[p].second)
                          : e[p].first == 'm' ? static_cast<double>(mel + e[p].second)
                                              : 0.0;
      EXPECT_EQ(got, want) << "cache " << cache.value_or(0) << " mel " << mel << " position " << p;
    }
  }
  // The cache of the next chunk: the last min(frames, 9) frames.
  for (const auto& [frames, first] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 0}, {60, 51}}) {
    const auto tail = Manager::makeMelCacheTail(*counting({1, 2, frames}), 2, 9);
    ASSERT_EQ(tail->shape()[2], std::min<std::int64_t>(frames, 9));
    EXPECT_EQ(tail->number(std::vector<std::int64_t>{0, 1, 0}),
              static_cast<double>(frames + first));
  }
}

TEST(MultilingualFrameReaders, FramesAreReadThroughStridesAndTypes) {
  // Frame 0 of a channel-major [1, 640, 7] source stored time-major (strides [4480, 1, 640])
  // and frame 3 of a time-major [1, 7, 640] one; float16 sources read the same.
  for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
    const std::size_t size = coreml::elementSize(type);
    std::vector<std::uint8_t> storage(4480 * size);
    for (std::int64_t i = 0; i < 4480; ++i) {
      const float v = static_cast<float>(i % 2048);
      if (type == MLMultiArrayDataType::float32) {
        std::memcpy(storage.data() + i * 4, &v, 4);
      } else {
        const auto h = coreml::floatToHalf(v);
        std::memcpy(storage.data() + i * 2, &h, 2);
      }
    }
    const MLMultiArray transposed(storage.data(), {1, 640, 7}, type, {4480, 1, 640});
    const auto frame = Manager::makeEncoderFrame(transposed, 3, "encoded");
    ASSERT_EQ(frame->shape(), (std::vector<std::int64_t>{1, 640, 1}));
    for (std::int64_t i = 0; i < 640; ++i)
      EXPECT_EQ(frame->number(i), static_cast<double>((3 * 640 + i) % 2048));
    const MLMultiArray channelMajor(storage.data(), {1, 640, 7}, type, {4480, 7, 1});
    const auto first = Manager::makeEncoderFrame(channelMajor, 0, "encoded");
    EXPECT_EQ(first->number(1), 7.0);
    EXPECT_EQ(first->number(2), 14.0);
    const MLMultiArray timeMajor(storage.data(), {1, 7, 640}, type, {4480, 640, 1});
    auto buffer = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    Manager::copyProjectedFrame(timeMajor, 3, *buffer, "encoder_proj");
    EXPECT_EQ(buffer->number(0), static_cast<double>(1920 % 2048));
    EXPECT_EQ(buffer->number(639), static_cast<double>(2559 % 2048));
    // Logits in float16, transposed: the index is the logical one.
    const MLMultiArray logits(storage.data(), {1, 7, 640}, type, {4480, 1, 7});
    // 2047 sits at storage 2047 (row 3, column 292) and 4095 (row 0, column 585): the first
    // in logical order wins.
    EXPECT_EQ(Manager::argmaxIndex(logits, "logits"), 585);
  }
  // The first largest wins, wherever it lies against the scan's lanes; NaN never wins.
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<std::vector<float>, std::int64_t>> argmaxCases = {
      {{0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 5}, 11},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 0}, 18},
      {{nan, 1, 2, nan, 2, 0, 0, 0, 0}, 2},
      {{-inf, -inf, -inf}, 0},
      {{nan, nan, nan, nan, nan, nan, nan, nan, nan}, 0},
      {{-3, -2, -1}, 2}};
  for (const auto& [values, want] : argmaxCases) {
    auto dense = MLMultiArray::make({1, static_cast<std::int64_t>(values.size())},
                                    MLMultiArrayDataType::float32);
    dense->copyFromFloats(values.data());
    EXPECT_EQ(Manager::argmaxIndex(*dense, "logits"), want);
    // The same values behind a stride of two read the same.
    std::vector<float> spaced(values.size() * 2, 100.0f);
    for (std::size_t i = 0; i < values.size(); ++i) spaced[2 * i] = values[i];
    const MLMultiArray strided(spaced.data(), {static_cast<std::int64_t>(values.size())},
                               MLMultiArrayDataType::float32, {2});
    EXPECT_EQ(Manager::argmaxIndex(strided, "logits"), want);
  }
  // Undersized destinations, missing frames and integer sources are errors, not overruns.
  const auto source = counting({1, 8, 2});
  auto small = MLMultiArray::make({1, 4, 1}, MLMultiArrayDataType::float32);
  EXPECT_THROW(Manager::copyEncoderFrame(*source, 0, *small, "encoded"), ASRError);
  EXPECT_THROW(Manager::makeEncoderFrame(*source, 2, "encoded"), ASRError);
  EXPECT_THROW(Manager::makeProjectedFrame(*source, 8, "encoder_proj"), ASRError);
  EXPECT_THROW(Manager::argmaxIndex(*counting({1, 3}, MLMultiArrayDataType::int32), "logits"),
               ASRError);
  EXPECT_THROW(Manager::makeEncoderFrame(*counting({8, 2}), 0, "encoded"), ASRError);
}

TEST(MultilingualFrameReaders, DenseFloat16RowsWidenExactly) {
  // Every float16 value in one dense row (its length no multiple of eight): each reads as the
  // element-wise widening gives it, bit for bit; NaNs stay NaN.
  std::vector<std::uint16_t> bits(65536 + 5);
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint16_t>(i);
  const auto n = static_cast<std::int64_t>(bits.size());
  const MLMultiArray row(bits.data(), {1, 1, n}, MLMultiArrayDataType::float16, {n, n, 1});
  auto buffer = MLMultiArray::make({1, 1, n}, MLMultiArrayDataType::float32);
  Manager::copyProjectedFrame(row, 0, *buffer, "encoder_proj");
  const MLMultiArray column(bits.data(), {1, n, 1}, MLMultiArrayDataType::float16, {n, 1, 1});
  const auto frame = Manager::makeEncoderFrame(column, 0, "encoded");
  for (const auto* out : {buffer.get(), frame.get()}) {
    const float* values = static_cast<const float*>(out->dataPointer());
    for (std::int64_t i = 0; i < n; ++i) {
      const float want = coreml::halfToFloat(bits[static_cast<std::size_t>(i)]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(values[i])) << i;
        continue;
      }
      std::uint32_t got = 0, expected = 0;
      std::memcpy(&got, values + i, 4);
      std::memcpy(&expected, &want, 4);
      ASSERT_EQ(got, expected) << i;
    }
  }
}

// --- Silent-chunk gate ---------------------------------------------------------------------

TEST_F(MultilingualChunkTest, GateSettingsFallBackToOffAndTwo) {
  const std::vector<std::pair<std::optional<std::string>, float>> thresholds = {
      {std::nullopt, 0.0f}, {"0", 0.0f},     {"1", 0.0f},     {"1.5", 0.0f},    {"-0.01", 0.0f},
      {"quiet", 0.0f},      {" 0.01", 0.0f}, {"0.01 ", 0.0f}, {"0.005", 0.005f}};
  for (const auto& [text, want] : thresholds) {
    if (text)
      environment({{"DROVANAUDIO_VAD_RMS_THRESHOLD", *text}});
    else
      environment({});
    EXPECT_EQ(Manager::vadRmsThreshold(), want) << text.value_or("(unset)");
  }
  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> hangovers = {
      {std::nullopt, 2}, {"0", 2}, {"-3", 2},
      {"+", 2},          {"", 2},  {"two", 2},
      {"+4", 4},         {"1", 1}, {"99999999999999999999", 2}};
  for (const auto& [text, want] : hangovers) {
    if (text)
      environment({{"DROVANAUDIO_VAD_HANGOVER_CHUNKS", *text}});
    else
      environment({});
    EXPECT_EQ(Manager::vadHangoverChunks(), want) << text.value_or("(unset)");
  }
  // The blank-span rescue: any value of its switch turns it off but "0", "false" and "no".
  const std::vector<std::pair<std::map<std::string, std::string>, bool>> rescues = {
      {{}, true},
      {{{"DROVANAUDIO_DISABLE_BLANK_RESCUE", "No"}}, true},
      {{{"DROVANAUDIO_DISABLE_BLANK_RESCUE", "0"}}, true},
      {{{"DROVANAUDIO_DISABLE_BLANK_RESCUE", ""}}, false},
      {{{"DROVANAUDIO_DISABLE_BLANK_RESCUE", "1"}}, false},
      {{{"DROVANAUDIO_RESCUE_RMS_THRESHOLD", "0"}}, false},
      {{{"DROVANAUDIO_RESCUE_RMS_THRESHOLD", "-1"}}, false},
      {{{"DROVANAUDIO_RESCUE_RMS_THRESHOLD", "loud"}}, true}};
  for (const auto& [env, want] : rescues) {
    environment(env);
    EXPECT_EQ(Manager::blankRescueActive(), want)
        << (env.empty() ? "(unset)" : env.begin()->first + "=" + env.begin()->second);
  }
  // Read once: a later change of the environment has no effect until the values are forgotten.
  environment({{"DROVANAUDIO_VAD_HANGOVER_CHUNKS", "3"}});
  EXPECT_EQ(Manager::vadHangoverChunks(), 3);
  Manager::setEnvironmentReader(nullptr);
  EXPECT_EQ(Manager::vadHangoverChunks(), 2);
}

TEST_F(MultilingualChunkTest, GateSkipsLowChunksAfterTheHangover) {
  const auto level = [](float rms) { return std::vector<float>(kChunk, rms); };
  struct Case {
    std::string hangover;
    std::vector<float> levels;
    std::vector<bool> skipped;
  };
  const std::vector<Case> cases = {
      {"",
       {0.02f, 0.001f, 0.001f, 0.001f, 0.005f, 0.001f},
       {false, false, true, true, false, false}},
      {"1", {0.001f, 0.02f, 0.001f}, {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("hangover '" + c.hangover + "'");
    std::map<std::string, std::string> env = {{"DROVANAUDIO_VAD_RMS_THRESHOLD", "0.005"}};
    if (!c.hangover.empty()) env["DROVANAUDIO_VAD_HANGOVER_CHUNKS"] = c.hangover;
    environment(env);
    auto manager = load(bare());
    std::int64_t decoded = 0, skipped = 0;
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      manager->process(level(c.levels[i]));
      c.skipped[i] ? ++skipped : ++decoded;
      EXPECT_EQ(manager->vadSkipCount(), skipped) << i;
      EXPECT_EQ(manager->processedChunks(), decoded) << i;
      // A skipped chunk still moves the time line by its two frames; the encoder does not run.
      EXPECT_EQ(manager->streamingState().cacheLen->number(0), static_cast<double>(decoded + 1));
    }
    EXPECT_EQ(manager->chunkCount(), static_cast<std::int64_t>(c.levels.size()));
  }
  // Frame stamps stay on the audio's time line across a skipped chunk: after one skipped
  // chunk (two frames) the next decoded chunk's first frame is stamped 0.16 s.
  environment(
      {{"DROVANAUDIO_VAD_RMS_THRESHOLD", "0.005"}, {"DROVANAUDIO_VAD_HANGOVER_CHUNKS", "1"}});
  auto manager = load(bare());
  manager->process(level(0.0f));
  manager->process(tone(kChunk));
  const auto timings = manager->getTokenTimings();
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_NEAR(timings[0].startTime, 0.16, 1e-9);
}

}  // namespace
}  // namespace drovan
