/*
 * Checks the streaming diarizer's bookkeeping without running a model: its presets, the speaker
 * cache and FIFO, and the cutting of mel features into chunks. The updater tests feed hand-built
 * outputs whose values encode their own position, so a frame can be followed from the chunk into
 * the FIFO, on into the cache and through compression. Such an output has to match the state's
 * current cache and FIFO lengths, because predictions are packed as cache, then FIFO, then chunk.
 * The chunking tests number the mel frames for the same purpose, then compare the incremental
 * front end with a loader that sees the whole recording.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "Diarizer/Nemotron3/Nemotron3StateUpdater.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "Shared/Audio/AudioMel.h"
#include "audio/TestAudio.h"

namespace drovan {
namespace {

// Flat buffers are read as rows: n values per prediction row, D per embedding row, and u
// high-resolution rows per encoder frame. With n = 8 and u = 8, 9 encoder frames give 72
// high-resolution rows, or 576 values.
constexpr std::int64_t n = Nemotron3Config::numSpeakers;
constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
constexpr std::int64_t u = Nemotron3Config::upsampleFactor;

// ---- Configuration ----

TEST(Nemotron3Config, PresetsCarryTheirGeometry) {
  // The offline numbers follow from 8 mel frames and 0.08 s per encoder frame: 380 × 8 = 3040 mel
  // frames and 380 × 0.08 = 30.4 s of latency. The chunk seconds leave out the 40 frames of right
  // context: 340 × 0.08 = 27.2. The packed size is 264 cache + 40 FIFO + 380 chunk frames = 684.
  const auto offline = Nemotron3Config::offline();
  EXPECT_EQ(Nemotron3Config::preset("offline"), offline);
  EXPECT_EQ(offline.chunkEncFrames(), 380);
  EXPECT_EQ(offline.chunkMelFrames(), 3040);
  EXPECT_EQ(offline.packedFrames(), 684);
  EXPECT_DOUBLE_EQ(offline.chunkSeconds(), 27.2);
  EXPECT_DOUBLE_EQ(offline.latencySeconds(), 30.4);
  EXPECT_EQ(offline.hubSubdirectory(), "monolithic/v2");
  EXPECT_EQ(Nemotron3Config::vantraLow().packedFrames(), 532);
  EXPECT_DOUBLE_EQ(Nemotron3Config::vantraLow().latencySeconds(), 0.32);
  EXPECT_EQ(Nemotron3Config::fast().packedFrames(), 317);

  // The lookup keys differ from the factory function names in places: "vantra" selects vantraLow()
  // and "verylow" selects veryLow().
  const std::pair<const char*, Nemotron3Config> statics[] = {
      {"offline", Nemotron3Config::offline()}, {"low", Nemotron3Config::low()},
      {"verylow", Nemotron3Config::veryLow()}, {"vantra", Nemotron3Config::vantraLow()},
      {"fast", Nemotron3Config::fast()},       {"efficient", Nemotron3Config::efficient()},
      {"fast24", Nemotron3Config::fast24()},   {"fast32", Nemotron3Config::fast32()},
      {"fast128", Nemotron3Config::fast128()}};
  for (const auto& [name, config] : statics) {
    EXPECT_EQ(Nemotron3Config::preset(name), config) << name;
    EXPECT_EQ(config.chunkLeftContext, 0) << name;
    EXPECT_FALSE(config.splitGraph) << name;
  }
  // The hub subdirectory goes with the graph layout: this split preset points at "split", where
  // the offline one points at "monolithic/v2".
  const auto split = *Nemotron3Config::preset("c192-split");
  EXPECT_TRUE(split.splitGraph);
  EXPECT_EQ(split.hubSubdirectory(), "split");
  EXPECT_EQ(split.chunkLen, 192);
  EXPECT_EQ(split.modelFileName, "Nemotron3Diarizer_c192_split.mlmodelc");
}

TEST(Nemotron3Config, Int8NamesAndUnknownNames) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool split;
  };
  // A trailing "-int8" keeps the base preset and adds "_int8" to the file name before the
  // extension. It may be repeated, so "low-int8-int8" gets it twice, but an unknown base such as
  // "nonesuch-int8" yields no configuration. Matching is case-sensitive, hence "Low" fails where
  // "low" works.
  const Case cases[] = {
      {"low-int8", "Nemotron3Diarizer_low_int8.mlmodelc", false},
      {"c128-split-int8", "Nemotron3Diarizer_c128_split_int8.mlmodelc", true},
      {"low-int8-int8", "Nemotron3Diarizer_low_int8_int8.mlmodelc", false},
      {"fast32-split-w8a8-int8", "Nemotron3Diarizer_s32_split_w8a8_int8.mlmodelc", true},
      {"Low", std::nullopt, false},
      {"veryLow", std::nullopt, false},
      {"vantraLow", std::nullopt, false},
      {"nonesuch-int8", std::nullopt, false},
      {"-int8", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto config = Nemotron3Config::preset(c.name);
    // The assertion ends the test on a mismatch, so past the continue below both optionals hold a
    // value and can be dereferenced.
    ASSERT_EQ(config.has_value(), c.file.has_value()) << c.name;
    if (!config) continue;
    EXPECT_EQ(config->modelFileName, *c.file) << c.name;
    EXPECT_EQ(config->splitGraph, c.split) << c.name;
  }
  // Putting the plain file name back makes the two configurations equal, so the suffix changes
  // nothing else that the comparison sees.
  auto low8 = *Nemotron3Config::preset("low-int8");
  low8.modelFileName = Nemotron3Config::low().modelFileName;
  EXPECT_EQ(low8, Nemotron3Config::low());
}

TEST(Nemotron3Config, HandMadeConfigurationsKeepTheFixedValues) {
  // Distinct arguments make swapped fields show up in the sums: 5 + 2 + 3 = 10 chunk frames, and 7
  // + 11 + 10 = 28 packed frames. The 13 is the update period and takes no part in the packed
  // size.
  const Nemotron3Config c(5, 2, 3, 7, 11, 13, "m.mlmodelc", true);
  EXPECT_EQ(c.chunkEncFrames(), 10);
  EXPECT_EQ(c.packedFrames(), 28);
  EXPECT_EQ(c.spkcacheSilFramesPerSpk, 1);
  EXPECT_FLOAT_EQ(c.predScoreThreshold, 0.25f);
  EXPECT_FLOAT_EQ(c.scoresBoostLatest, 0.05f);
  EXPECT_FLOAT_EQ(c.strongBoostRate, 0.75f);
  EXPECT_FLOAT_EQ(c.weakBoostRate, 1.5f);
  EXPECT_FLOAT_EQ(c.minPosScoresRate, 0.5f);
  EXPECT_FLOAT_EQ(c.silenceThreshold, 0.2f);
  EXPECT_EQ(Nemotron3Config::maxIndex, 99999);
  EXPECT_EQ(Nemotron3Error::invalidState("x").description(),
            "Invalid Nemotron 3 diarization state: x");
  EXPECT_EQ(Nemotron3Error::modelLoadFailed("y").description(),
            "Failed to load Nemotron 3 diarization model: y");
  EXPECT_EQ(Nemotron3Error::inferenceFailed("z").errorDescription(),
            "Nemotron 3 diarization inference failed: z");
}

// ---- State updater ----

// A model output for a state of S cache and F FIFO frames and one chunk: every value tells
// where it came from (packed frame index × 10 + speaker for predictions, chunk frame + 1 in
// the first value of each embedding frame).
struct FakeOutput {
  std::vector<float> predictions, highRes, embeddings;
};
// S and F must be the state's lengths before the update, or the rows will not line up with it.
// Speaker numbers stay below 10, so no two entries of a buffer share a value: row 39, speaker 1
// gives 391 / 10000 = 0.0391. Embeddings cover the chunk alone and count from 1, which leaves 0 to
// mean an empty slot.
FakeOutput fakeOutput(const Nemotron3Config& c, std::int64_t S, std::int64_t F) {
  const std::int64_t P = S + F + c.chunkEncFrames();
  FakeOutput out;
  for (std::int64_t f = 0; f < P; ++f)
    for (std::int64_t k = 0; k < n; ++k) out.predictions.push_back(float(f * 10 + k) / 1e4f);
  for (std::int64_t f = 0; f < P * u; ++f)
    for (std::int64_t k = 0; k < n; ++k) out.highRes.push_back(float(f * 10 + k) / 1e5f);
  out.embeddings.assign(static_cast<std::size_t>(c.chunkEncFrames() * D), 0.0f);
  for (std::int64_t f = 0; f < c.chunkEncFrames(); ++f) out.embeddings[f * D] = float(f + 1);
  return out;
}

// None of the made-up frames contains -1, so a silence slot can be told both from a real frame and
// from zero padding.
std::vector<float> silence() { return std::vector<float>(D, -1.0f); }

TEST(Nemotron3StateUpdater, FirstLowChunkFillsTheFifoAndReturnsItsCore) {
  const auto c = Nemotron3Config::low();
  const Nemotron3StateUpdater updater(c, silence());
  Nemotron3StreamingState state(c);
  const auto out = fakeOutput(c, 0, 0);
  // 13 encoder frames less 0 of left and 4 of right context leave a core of 9. Only the core
  // enters the FIFO and the result, giving 9 × 8 = 72 output frames. The right context is left out
  // because it returns in the core of a later chunk, and storing it now would count it twice.
  const auto r = updater.update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);
  EXPECT_EQ(r.frameCount, 72);
  EXPECT_EQ(r.numSpeakers, 8);
  EXPECT_EQ(r.probabilities, std::vector<float>(out.highRes.begin(), out.highRes.begin() + 576));
  EXPECT_EQ(state.fifoLength, 9);
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_EQ(std::vector<float>(state.fifoPreds.begin(), state.fifoPreds.begin() + 72),
            std::vector<float>(out.predictions.begin(), out.predictions.begin() + 72));
  EXPECT_EQ(state.fifo[8 * D], 9.0f);
  // Slot 9 would hold 10 if a context frame had slipped in. The buffer keeps its full capacity of
  // 264 frames however little is filled, so fifoLength, not size(), tells how much of it is valid.
  EXPECT_EQ(state.fifo[9 * D], 0.0f);
  EXPECT_EQ(state.fifo.size(), std::size_t(264 * D));
}

TEST(Nemotron3StateUpdater, FastPresetPopsFortyOfFortyFiveFrames) {
  const auto c = Nemotron3Config::fast();
  const Nemotron3StateUpdater updater(c, silence());
  Nemotron3StreamingState state(c);
  for (int chunk = 1; chunk <= 5; ++chunk) {
    // The lengths change from chunk to chunk, so the output is rebuilt for the present state; the
    // fifth run has 0 + 36 + 13 = 49 packed rows.
    const auto out = fakeOutput(c, state.spkcacheLength, state.fifoLength);
    updater.update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);
    if (chunk == 4) {
      EXPECT_EQ(state.fifoLength, 36);
      EXPECT_EQ(state.spkcacheLength, 0);
    }
  }
  // Five cores of 9 make 45 frames. The fifth chunk moves the oldest 40 to the cache in one go,
  // not just the overflow, and 5 stay behind.
  EXPECT_EQ(state.fifoLength, 5);
  EXPECT_EQ(state.spkcacheLength, 40);
  EXPECT_FALSE(state.spkcacheCompressed);
  // The cache holds the first 40 core frames in order; the FIFO the last five.
  for (std::int64_t f = 0; f < 40; ++f) EXPECT_EQ(state.spkcache[f * D], float(f % 9 + 1)) << f;
  // The fifth core is numbered 1 to 9. Its first four frames went to the cache along with the 36
  // queued before them, so the FIFO now begins at 5.
  for (std::int64_t f = 0; f < 5; ++f) EXPECT_EQ(state.fifo[f * D], float(f + 4 + 1)) << f;
  EXPECT_EQ(state.fifo[5 * D], 0.0f);
  // Cache probabilities are the FIFO probabilities of the run that popped them: FIFO frame j
  // of that run sat at packed frame j.
  EXPECT_EQ(state.spkcachePreds[39 * n + 1], float(39 * 10 + 1) / 1e4f);
}

TEST(Nemotron3StateUpdater, OfflineFirstChunkCompressesAtOnce) {
  const auto c = Nemotron3Config::offline();
  const Nemotron3StateUpdater updater(c, silence());
  Nemotron3StreamingState state(c);
  auto out = fakeOutput(c, 0, 0);
  // Every core frame strongly one speaker's, in turn.
  for (std::int64_t f = 0; f < c.chunkEncFrames(); ++f)
    for (std::int64_t k = 0; k < n; ++k) out.predictions[f * n + k] = k == f % n ? 0.9f : 0.0f;
  // The core is 380 - 40 = 340 frames and the FIFO keeps the newest 40, so 300 pass to the cache
  // within this one update. That is more than its 264 slots, which forces a compression, and the
  // FIFO then begins with frame number 301.
  const auto r = updater.update(state, out.embeddings, 380, out.predictions, out.highRes, 0, 40);
  EXPECT_EQ(r.frameCount, 340 * 8);
  EXPECT_EQ(state.fifoLength, 40);
  EXPECT_EQ(state.fifo[0], 301.0f);
  EXPECT_EQ(state.spkcacheLength, 264);
  EXPECT_TRUE(state.spkcacheCompressed);
  // 8 silence slots and 256 frames, grouped by speaker in time order.
  int silent = 0;
  std::int64_t previous = -1;
  for (std::int64_t slot = 0; slot < 264; ++slot) {
    const float first = state.spkcache[slot * D];
    if (first == -1.0f) {
      // A silence slot closes a speaker's group, and the next speaker may begin with an earlier
      // frame, so the time-order check has to start afresh here.
      ++silent;
      previous = -1;
      continue;
    }
    // Embeddings are numbered from 1, hence the subtraction. The frame's remainder by n is the
    // speaker that was set to 0.9, so the check below shows that a frame's embedding and
    // probabilities moved to the slot together.
    const auto frame = std::int64_t(first) - 1;
    EXPECT_GT(frame, previous);
    EXPECT_EQ(state.spkcachePreds[slot * n + frame % n], 0.9f);
    previous = frame;
  }
  EXPECT_EQ(silent, 8);
}

TEST(Nemotron3StateUpdater, AChunkWithoutCoreMovesTheWholeFifo) {
  const auto c = Nemotron3Config::low();
  const Nemotron3StateUpdater updater(c, silence());
  Nemotron3StreamingState state(c);
  auto out = fakeOutput(c, 0, 0);
  updater.update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);
  // The FIFO now holds 9 frames, so the packed predictions need 9 rows ahead of the chunk's.
  out = fakeOutput(c, 0, 9);
  // A length of 0 leaves no core, so there are no output frames. The 9 queued frames still go to
  // the cache, although the same number stayed in the FIFO after a chunk that had a core. The
  // vacated slots must read as zero again.
  const auto r = updater.update(state, out.embeddings, 0, out.predictions, out.highRes, 0, 4);
  EXPECT_EQ(r.frameCount, 0);
  EXPECT_TRUE(r.probabilities.empty());
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_EQ(state.spkcacheLength, 9);
  EXPECT_EQ(state.spkcache[8 * D], 9.0f);
  EXPECT_EQ(state.fifo[0], 0.0f);
}

TEST(Nemotron3StateUpdater, LaterCompressionsUseTheStoredCacheProbabilities) {
  // FIFO 4, cache 16, period 2: the cache overflows after a few chunks of 2 frames.
  const Nemotron3Config c(2, 0, 0, 4, 16, 2, "t.mlmodelc", false);
  const Nemotron3StateUpdater updater(c, silence());
  Nemotron3StreamingState state(c);
  // The fixed seed makes each run see the same speakers and probabilities, so a failing chunk
  // number can be reproduced.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> probability(0.0f, 1.0f);
  int compressions = 0;
  for (int chunk = 0; chunk < 14; ++chunk) {
    auto out = fakeOutput(c, state.spkcacheLength, state.fifoLength);
    // One clear speaker per frame, so that frames score above zero and are kept.
    for (std::size_t f = 0; f * n < out.predictions.size(); ++f) {
      const auto active = random() % n;
      for (std::size_t k = 0; k < n; ++k) {
        out.predictions[f * n + k] =
            k == active ? 0.6f + 0.4f * probability(random) : 0.05f * probability(random);
      }
    }
    // The update changes the state in place, so this copy is the only record of the cache and FIFO
    // that went into the step.
    const auto before = state;
    updater.update(state, out.embeddings, 2, out.predictions, out.highRes, 0, 0);
    // The calculation below applies only when the cache was already compressed before the step.
    // The first compression is therefore counted here but not recomputed.
    if (!before.spkcacheCompressed || !state.spkcacheCompressed) {
      compressions += state.spkcacheCompressed;
      continue;
    }
    // Recompute by hand: stored cache probabilities (not the model's), then the popped ones.
    const std::int64_t S = before.spkcacheLength, F = before.fifoLength, J = F + 2;
    // J is the FIFO plus the 2 new core frames, and K is how many of them are popped: at least the
    // period of 2, at least enough to bring the FIFO back to 4, and at most J. With F = 4, J is 6
    // and K = max(2, 6 - 4) = 2.
    const std::int64_t K = std::min(J, std::max<std::int64_t>(2, J - 4));
    std::vector<float> emb(before.spkcache.begin(), before.spkcache.begin() + S * D);
    std::vector<float> probs(before.spkcachePreds.begin(), before.spkcachePreds.begin() + S * n);
    std::vector<float> extEmb(before.fifo.begin(), before.fifo.begin() + F * D);
    extEmb.insert(extEmb.end(), out.embeddings.begin(), out.embeddings.begin() + 2 * D);
    // The first S prediction rows belong to the cache and are skipped. Queued frames thus take
    // fresh probabilities from this run, while cached frames keep the ones they were stored with.
    std::vector<float> extProbs(out.predictions.begin() + S * n,
                                out.predictions.begin() + (S + F + 2) * n);
    emb.insert(emb.end(), extEmb.begin(), extEmb.begin() + K * D);
    probs.insert(probs.end(), extProbs.begin(), extProbs.begin() + K * n);
    // Compression depends on its arguments and the updater's fixed settings, so calling it
    // directly on the joined frames must reproduce the state exactly.
    const auto expected = updater.compress(emb, probs, S + K);
    EXPECT_EQ(state.spkcache, expected.embeddings) << chunk;
    EXPECT_EQ(state.spkcachePreds, expected.probabilities) << chunk;
    // Two all-zero caches would also compare equal, so at least one non-zero probability is
    // required for the match to mean anything.
    EXPECT_NE(std::count(state.spkcachePreds.begin(), state.spkcachePreds.end(), 0.0f),
              std::int64_t(state.spkcachePreds.size()));
    ++compressions;
  }
  EXPECT_GE(compressions, 3);
}

// Frames for compression tests: each frame has one active speaker at 0.9 (the others 0).
struct CacheInput {
  std::vector<float> embeddings, probabilities;
  // When probs is given, active is ignored. The index is read before the new row is inserted, so
  // frames are numbered from 0.
  void frame(std::int64_t active, std::vector<float> probs = {}) {
    const auto index = float(embeddings.size() / D);
    std::vector<float> e(D, 0.0f);
    e[0] = index;
    embeddings.insert(embeddings.end(), e.begin(), e.end());
    if (probs.empty()) {
      probs.assign(n, 0.0f);
      probs[active] = 0.9f;
    }
    probabilities.insert(probabilities.end(), probs.begin(), probs.end());
  }
  std::int64_t frames() const { return std::int64_t(embeddings.size()) / D; }
};

// Slot contents: the frame index, or -1 for the silence embedding.
std::vector<int> slots(const Nemotron3StateUpdater::CompressedCache& cache) {
  std::vector<int> out;
  for (std::size_t s = 0; s * D < cache.embeddings.size(); ++s) {
    // Frame 0 starts with 0, so the first value alone is a poor marker. The second value is 0 in a
    // real frame and -1 in the silence embedding.
    out.push_back(cache.embeddings[s * D + 1] == -1.0f ? -1 : int(cache.embeddings[s * D]));
  }
  return out;
}

TEST(Nemotron3StateUpdater, CompressionTiesFavourEarlierFramesAndLowerSpeakers) {
  // Cache 16 with one silence slot per speaker: quota 1, so one weak boost per speaker, no
  // strong one, and every non-positive active frame is dropped.
  const Nemotron3Config c(1, 0, 0, 4, 16, 2, "t.mlmodelc", false);
  // Of the 16 slots, 8 go to silence, which leaves 8 for frames. The quota is 16 / 8 - 1 = 1 per
  // speaker, and the rates 0.75 and 1.5 then round down to 0 strong boosts and 1 weak one.
  const Nemotron3StateUpdater updater(c, silence());
  const int S = -1;
  {
    // Speaker 0: frames 0, 1 equal; speaker 1: frames 2–8 a little better. Only the earlier of
    // speaker 0's equal frames takes the boost and keeps its place.
    CacheInput in;
    in.frame(0);
    in.frame(0);
    for (int f = 2; f <= 8; ++f) in.frame(1, {0.0f, 0.92f, 0, 0, 0, 0, 0, 0});
    const auto out = updater.compress(in.embeddings, in.probabilities, in.frames());
    // Frame 0 and the seven frames of speaker 1 fill the 8 places; a boost for frame 1 as well
    // would have pushed one of those seven out. The six speakers without frames add one silence
    // slot each, so 1 + 1 + 7 + 1 + 6 = 16.
    EXPECT_EQ(slots(out), (std::vector<int>{0, S, 2, 3, 4, 5, 6, 7, 8, S, S, S, S, S, S, S}));
  }
  {
    // Equal scores across speakers: the lower speaker wins the last places.
    CacheInput in;
    for (int f = 0; f < 5; ++f) in.frame(0);
    for (int f = 5; f < 10; ++f) in.frame(1);
    const auto out = updater.compress(in.embeddings, in.probabilities, in.frames());
    // Ten equal frames compete for 8 places: speaker 0 keeps its five, speaker 1 its first three,
    // and frames 8 and 9 are dropped.
    EXPECT_EQ(slots(out), (std::vector<int>{0, 1, 2, 3, 4, S, 5, 6, 7, S, S, S, S, S, S, S}));
    EXPECT_EQ(out.probabilities[0 * n + 0], 0.9f);
    EXPECT_EQ(out.probabilities[5 * n + 0], 0.0f);  // silence slots carry no probability
  }
  {
    // Inactive, doubly active (score below zero) and NaN frames are never kept; the free
    // slots at the end hold silence with zero probabilities.
    CacheInput in;
    in.frame(0, {0.3f, 0.2f, 0, 0, 0, 0, 0, 0});
    in.frame(0, {0.6f, 0.6f, 0, 0, 0, 0, 0, 0});
    in.frame(0, {std::numeric_limits<float>::quiet_NaN(), 0.9f, 0, 0, 0, 0, 0, 0});
    in.frame(2);
    const auto out = updater.compress(in.embeddings, in.probabilities, in.frames());
    // Speakers 0 and 1 keep nothing, so slots 0 and 1 are their silence slots and frame 3 lands in
    // slot 2. Its own silence slot and those of the other five speakers take slots 3 to 8, and
    // slots 9 to 15 are the free ones.
    EXPECT_EQ(slots(out), (std::vector<int>{S, S, 3, S, S, S, S, S, S, S, S, S, S, S, S, S}));
    for (std::size_t i = 0; i < out.probabilities.size(); ++i) {
      // The one exception is slot 2, speaker 2, where the kept frame's 0.9 sits. The NaN of the
      // dropped frame must not show up anywhere either.
      if (i != 2 * n + 2) {
        EXPECT_EQ(out.probabilities[i], 0.0f) << i;
      }
    }
  }
}

TEST(Nemotron3StateUpdater, ShortOutputsAndBadContextsAreRefusedBeforeTheStateChanges) {
  const auto c = Nemotron3Config::fast();
  const Nemotron3StateUpdater updater(c, silence());
  Nemotron3StreamingState state(c);
  auto out = fakeOutput(c, 0, 0);
  updater.update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);
  const auto before = state;
  out = fakeOutput(c, 0, 9);
  // (S + F + lc + v) · 8 = (0 + 9 + 0 + 9) · 8 = 144 predictions are needed.
  struct Case {
    const char* what;
    std::size_t predictions, highRes, embeddings;
    std::int64_t lc, rc;
  };
  // Each row breaks one bound by exactly one. The 10 ms buffer needs 144 × 8 = 1152 values and the
  // embeddings 9 rows, while the contexts of the last row add up to 14 in a chunk of 13.
  const Case cases[] = {
      {"predictions", 143, 144 * 8, 9 * D, 0, 4},
      {"10 ms predictions", 144, 144 * 8 - 1, 9 * D, 0, 4},
      {"embeddings", 144, 144 * 8, 9 * D - 1, 0, 4},
      {"negative left context", 144, 144 * 8, 9 * D, -1, 4},
      {"contexts beyond the chunk", 144, 144 * 8, 9 * D, 7, 7},
  };
  for (const auto& k : cases) {
    // EXPECT_THROW would check only the exception type; catching by hand lets the test read the
    // error's case too.
    try {
      updater.update(state, std::span(out.embeddings).first(k.embeddings), 13,
                     std::span(out.predictions).first(k.predictions),
                     std::span(out.highRes).first(k.highRes), k.lc, k.rc);
      ADD_FAILURE() << k.what;
    } catch (const Nemotron3Error& e) {
      EXPECT_EQ(e.errorCase(), Nemotron3Error::Case::invalidState) << k.what;
    }
    // If the lengths were checked after the first write, a refused update would leave a shifted or
    // longer FIFO behind, and later chunks would build on it.
    EXPECT_EQ(state.fifo, before.fifo) << k.what;
    EXPECT_EQ(state.fifoLength, before.fifoLength) << k.what;
  }
  // Exactly long enough is fine.
  updater.update(state, std::span(out.embeddings).first(9 * D), 13,
                 std::span(out.predictions).first(144), std::span(out.highRes).first(144 * 8), 0,
                 4);
  EXPECT_EQ(state.fifoLength, 18);
  // A silence embedding too short for a compression is refused too.
  const Nemotron3StateUpdater shortSilence(c, std::vector<float>(D - 1, 0.0f));
  EXPECT_THROW(shortSilence.update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4),
               Nemotron3Error);
  // A state's buffers are sized by the configuration it was built from, so one made for the low
  // preset does not fit an updater for the fast one.
  Nemotron3StreamingState foreign(Nemotron3Config::low());
  EXPECT_THROW(updater.update(foreign, out.embeddings, 13, out.predictions, out.highRes, 0, 4),
               Nemotron3Error);
}

// ---- Feature loader and streaming front end ----

std::vector<float> numberedMel(std::int64_t frames) {
  // All 128 bins of a frame hold its number, counted from 1. Any cell then tells which frame it
  // came from, and 0 can only be padding.
  std::vector<float> mel(static_cast<std::size_t>(frames * 128));
  for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = float(i / 128 + 1);
  return mel;
}

std::vector<float> testAudio(std::size_t samples) {
  auto audio = test_support::audio::makeNoise(samples, 3, 0.2f);
  const auto tone = test_support::audio::makeTone(440.0, 16000.0, samples);
  for (std::size_t i = 0; i < samples; ++i) audio[i] += tone[i] * 0.3f;
  return audio;
}

TEST(Nemotron3FeatureLoader, CutsCoresWithContext) {
  {
    const auto mel = numberedMel(101);
    // A recording shorter than the window gives a single chunk. Its length counts the 101 real
    // frames, while the buffer keeps the fixed size of 3040 frames with zeros after them.
    Nemotron3FeatureLoader loader(Nemotron3Config::offline(), mel, 101, 101);
    const auto chunk = loader.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->length, 101);
    EXPECT_EQ(chunk->leftOffset, 0);
    EXPECT_EQ(chunk->rightOffset, 0);
    EXPECT_EQ(chunk->features.size(), std::size_t(3040 * 128));
    EXPECT_EQ(chunk->features[100 * 128 + 127], 101.0f);
    EXPECT_EQ(chunk->features[101 * 128], 0.0f);
    EXPECT_FALSE(loader.next());
  }
  {
    const auto mel = numberedMel(200);
    Nemotron3FeatureLoader loader(Nemotron3Config::low(), mel, 200, 200);
    // The core is 9 × 8 = 72 mel frames and the right context 4 × 8 = 32, so windows of 104 start
    // 72 apart. The last one has 200 - 144 = 56 frames left; they all belong to its core, which
    // leaves no right context.
    const std::int64_t starts[] = {0, 72, 144}, rights[] = {32, 32, 0}, lengths[] = {104, 104, 56};
    for (int i = 0; i < 3; ++i) {
      const auto chunk = loader.next();
      ASSERT_TRUE(chunk) << i;
      EXPECT_EQ(chunk->leftOffset, 0);
      EXPECT_EQ(chunk->rightOffset, rights[i]);
      EXPECT_EQ(chunk->length, lengths[i]);
      EXPECT_EQ(chunk->features[0], float(starts[i] + 1));
      EXPECT_EQ(chunk->features[(lengths[i] - 1) * 128], float(starts[i] + lengths[i]));
      EXPECT_EQ(chunk->features.size(), std::size_t(104 * 128));
    }
    EXPECT_FALSE(loader.next());
  }
  {
    // Left context: a hand-made geometry of 2 + 1 + 1 encoder frames.
    const auto mel = numberedMel(40);
    Nemotron3FeatureLoader loader(Nemotron3Config(2, 1, 1, 4, 16, 2, "t", false), mel, 40, 40);
    loader.next();
    const auto second = loader.next();
    // The second core covers mel frames 16 to 31. With 8 frames of context on either side the
    // window runs from 8 to 39, which makes 32 frames, and the first carries the number 9.
    EXPECT_EQ(second->leftOffset, 8);
    EXPECT_EQ(second->rightOffset, 8);
    EXPECT_EQ(second->length, 32);
    EXPECT_EQ(second->features[0], 9.0f);
  }
  {
    // A hand-made configuration without a core cuts nothing rather than looping forever.
    const Nemotron3Config coreless(0, 0, 4, 4, 16, 2, "t", false);
    const auto mel = numberedMel(40);
    Nemotron3FeatureLoader loader(coreless, mel, 40, 40);
    EXPECT_FALSE(loader.next());
    Nemotron3StreamingFrontend frontend(coreless);
    // 8000 samples give more than the 32 mel frames that this window needs, so a refusal here
    // comes from the empty core and not from a lack of audio.
    frontend.append(testAudio(8000));
    EXPECT_FALSE(frontend.nextChunk(false));
    EXPECT_FALSE(frontend.nextChunk(true));
  }
}

TEST(Nemotron3StreamingFrontend, FramesBecomeAvailableWhenTheirSpanHasArrived) {
  const auto audio = testAudio(16736);
  struct Case {
    std::size_t samples;
    std::int64_t frames;
    bool chunk;
  };
  // A frame needs 256 samples past its centre and centres lie 160 apart, so N samples give 1 + (N
  // - 256) / 160 frames, rounded down. 16736 samples make exactly 104, one full window, and one
  // sample less makes 103.
  const Case cases[] = {{255, 0, false}, {256, 1, false}, {16735, 103, false}, {16736, 104, true}};
  for (const auto& c : cases) {
    Nemotron3StreamingFrontend frontend(Nemotron3Config::low());
    frontend.append(std::span(audio).first(c.samples));
    const auto chunk = frontend.nextChunk(false);
    EXPECT_EQ(frontend.melFramesComputed, c.frames) << c.samples;
    ASSERT_EQ(chunk.has_value(), c.chunk) << c.samples;
    if (!chunk) continue;
    EXPECT_EQ(chunk->length, 104);
    EXPECT_EQ(chunk->rightOffset, 32);
    // The next core starts after the 72 frames just used. This preset has no left context, so the
    // mel cache can be trimmed up to that same frame.
    EXPECT_EQ(frontend.nextCoreMel, 72);
    EXPECT_EQ(frontend.melCacheStart, 72);
  }
  Nemotron3StreamingFrontend frontend(Nemotron3Config::low());
  EXPECT_FALSE(frontend.nextChunk(true));
  EXPECT_EQ(frontend.melFramesComputed, 0);
  frontend.append(std::span(audio).first(16000));
  // Marking the end of the input also releases frames whose span runs past the last sample: 16000
  // samples give 1 + 16000 / 160 = 101 frames, where only 99 would be available while streaming.
  frontend.computeAvailableMel(true);
  EXPECT_EQ(frontend.melFramesComputed, 101);
}

TEST(Nemotron3StreamingFrontend, StreamedChunksEqualTheWholeRecordingsChunks) {
  const auto audio = testAudio(16000 * 3 + 77);
  // The reference must use the front end's own mel options, because the features are compared for
  // exact equality further down.
  AudioMelSpectrogram whole(Nemotron3StreamingFrontend::melOptions(0.97f));
  const auto mel = whole.computeFlatTransposed(audio, 0.0f);
  // Left context too, so that trimming keeps what the next window needs.
  for (const auto& config :
       {Nemotron3Config::low(), Nemotron3Config(4, 2, 3, 8, 16, 4, "t", false)}) {
    Nemotron3FeatureLoader loader(config, mel.mel, mel.melLength, mel.numFrames);
    std::vector<Nemotron3Chunk> expected;
    while (auto chunk = loader.next()) expected.push_back(std::move(*chunk));

    Nemotron3StreamingFrontend frontend(config);
    std::vector<Nemotron3Chunk> streamed;
    std::mt19937 random(11);
    std::size_t at = 0;
    std::size_t largestAudio = 0, largestMel = 0;
    while (at < audio.size()) {
      // Pieces of 1 to 900 samples range from less than one 160-sample hop to several, so append
      // boundaries fall at arbitrary places within a frame.
      const std::size_t piece = std::min<std::size_t>(audio.size() - at, random() % 900 + 1);
      frontend.append(std::span(audio).subspan(at, piece));
      at += piece;
      while (auto chunk = frontend.nextChunk(false)) streamed.push_back(std::move(*chunk));
      // Sizes are taken after the ready chunks have been drained, so they show what the front end
      // holds on to between calls.
      largestAudio = std::max(largestAudio, frontend.audio.size());
      largestMel = std::max(largestMel, frontend.melCache.size());
    }
    while (auto chunk = frontend.nextChunk(true)) streamed.push_back(std::move(*chunk));
    EXPECT_EQ(frontend.melFramesComputed, mel.melLength);
    // This has to stop the test on a mismatch, since the loop below indexes both lists by the
    // expected count.
    ASSERT_EQ(streamed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(streamed[i].length, expected[i].length) << i;
      EXPECT_EQ(streamed[i].leftOffset, expected[i].leftOffset) << i;
      EXPECT_EQ(streamed[i].rightOffset, expected[i].rightOffset) << i;
      // The whole buffer is compared, not just its valid length, so the zero padding of a short
      // last chunk has to agree as well.
      EXPECT_EQ(streamed[i].features, expected[i].features) << i;
    }
    // Bounded buffers: one piece plus an FFT span of audio, one window plus new frames of mel.
    EXPECT_LE(largestAudio, 900u + 512u + 160u);
    // A piece of at most 900 samples completes no more than 6 hops of 160, so 8 extra frames are
    // enough. For the low preset the limit is (104 + 8) × 128 = 14336 values.
    EXPECT_LE(largestMel, std::size_t((config.chunkMelFrames() + 8) * 128));
    // Asking for a final chunk after the reset would bring out any audio or mel frames left over
    // from the previous recording.
    frontend.reset();
    EXPECT_EQ(frontend.samplesReceived, 0);
    EXPECT_FALSE(frontend.nextChunk(true));
  }
}

}  // namespace
}  // namespace drovan
