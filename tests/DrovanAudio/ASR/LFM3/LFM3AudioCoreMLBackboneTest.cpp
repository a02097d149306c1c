#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ASR/LFM3/LFM3AudioBackboneInputs.h"
#include "ASR/LFM3/LFM3AudioCoreMLBackbone.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioFiles.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "LFM3TestModels.h"
#include "audio/TestAudio.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

using Chunk = LFM3AudioChunk;
using test_support::audio::TempDir;

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.description();
  }
  return "(no error)";
}

TEST(LFM3AudioBackboneInputsTest, ChunkPlans) {
  const std::vector<std::int64_t> buckets = {64, 16};
  EXPECT_EQ(planChunks(70, buckets, true, 0), (std::vector<Chunk>{{0, 16, 10}, {16, 64, 0}}));
  EXPECT_EQ(planChunks(64, buckets, true, 0), (std::vector<Chunk>{{0, 64, 0}}));
  std::vector<Chunk> greedy = {{0, 64, 0}};
  for (int i = 0; i < 6; ++i) greedy.push_back({64 + i, 1, 0});
  EXPECT_EQ(planChunks(70, buckets, false, 0), greedy);
  EXPECT_EQ(planChunks(5, buckets, true, 100),
            (std::vector<Chunk>{{100, 1, 0}, {101, 1, 0}, {102, 1, 0}, {103, 1, 0}, {104, 1, 0}}));
  const std::vector<std::int64_t> duplicates = {16, 64, 16};
  EXPECT_EQ(planChunks(70, duplicates, true, 0), planChunks(70, buckets, true, 0));
  EXPECT_TRUE(planChunks(1, {}, true, 0).empty());
  EXPECT_TRUE(planChunks(0, buckets, true, 0).empty());
}

TEST(LFM3AudioBackboneInputsTest, RotaryTablesAndMasks) {
  const LFM3AudioRope rope(1, 4, 10000.0);
  EXPECT_EQ(rope.invFreq, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_TRUE(LFM3AudioRope(4, 1, 10.0).invFreq.empty());
  EXPECT_EQ(LFM3AudioRope(0, 8, 10.0).invFreq, std::vector<float>(4, 0.0f));
  std::vector<std::uint16_t> cosines(2 * 4), sines(2 * 4);
  writeRotaryTables(rope, -1, 2, cosines.data(), sines.data());
  // Row 0 at position -1, row 1 at position 0; the unturned pair stays at angle 0.
  EXPECT_EQ(coreml::halfToFloat(sines[0]),
            coreml::halfToFloat(coreml::floatToHalf(std::sin(-1.0f))));
  EXPECT_EQ(sines[2], sines[0]);
  EXPECT_EQ(coreml::halfToFloat(cosines[1]), 1.0f);
  EXPECT_EQ(coreml::halfToFloat(cosines[4]), 1.0f);

  const auto visible = [](const std::vector<std::uint16_t>& mask, std::size_t at) {
    EXPECT_TRUE(mask[at] == 0 || mask[at] == lfm3MaskedHalf);
    return mask[at] == 0;
  };
  // Chunk (0, 16, 10) then a query at slot 20: padding rows see slots up to themselves, real
  // ones the real slots up to themselves.
  std::vector<std::uint16_t> full(16 * 80);
  writeFullMask(full.data(), 16, 80, 0, 10);
  for (int t = 0; t < 80; ++t) {
    EXPECT_EQ(visible(full, 3 * 80 + t), t <= 3) << t;
    EXPECT_EQ(visible(full, 12 * 80 + t), t >= 10 && t <= 12) << t;
  }
  writeFullMask(full.data(), 1, 80, 20, 10);
  for (int t = 0; t < 80; ++t) EXPECT_EQ(visible(full, t), t >= 10 && t <= 20) << t;
  writeFullMask(full.data(), 1, 80, 20, 0);
  for (int t = 0; t < 80; ++t) EXPECT_EQ(visible(full, t), t <= 20) << t;

  std::vector<std::uint16_t> sliding(513);
  writeSlidingMask(sliding.data(), 1, 512, 512, 1000, 0);
  EXPECT_FALSE(visible(sliding, 0));  // slot 488
  for (int j = 1; j < 513; ++j) ASSERT_TRUE(visible(sliding, j)) << j;
  writeSlidingMask(sliding.data(), 1, 512, 512, 12, 10);
  for (int j = 0; j < 513; ++j) {
    const int key = 12 - 512 + j;
    EXPECT_EQ(visible(sliding, j), key >= 10 && key <= 12) << key;
  }
}

// A two-stage pack: decode variants of span 32 and 64, prefill variants of 16 and 4
// positions; an embedding table whose row r holds 1.0 at element r and 0 elsewhere.
struct TinyBackbone {
  TempDir dir;
  LFM3AudioPackConfig config;
  int loads = 0;
  bool failLoads = false;

  TinyBackbone() {
    config = LFM3AudioPackConfig::decode(R"({
      "hidden_size": 2048, "vocab_size": 32, "head_dim": 4, "cache_len": 64, "fifo_len": 4,
      "sliding_window": 8,
      "rope": {"full": {"theta": 10000, "pairs": 2}, "sliding": {"theta": 100, "pairs": 1}},
      "embedding": {"file": "e", "shape": [64, 2048]},
      "stages": [{"package": "S0", "functions": []}, {"package": "S1.mlpackage", "functions": [
        {"name": "d64", "q": 1, "role": "decode"},
        {"name": "d32", "q": 1, "role": "decode", "span": 32},
        {"name": "p16", "q": 16, "role": "prefill"},
        {"name": "p4", "q": 4, "role": "prefill"}]}],
      "prefill": {"buckets": [4, 16], "pad_first": true},
      "topk": {"k": 8, "chunks": 2, "chunk_size": 16},
      "head": {"package": "Head"}})");
    const std::vector<lfm3_test::StageFunction> functions = {
        {"d64", 1}, {"d32", 1}, {"p16", 16}, {"p4", 4}};
    lfm3_test::writeStage(dir.path(), "S0", functions, 64, 4);
    lfm3_test::writeStage(dir.path(), "S1", functions, 64, 4);
    lfm3_test::writeHead(dir.path(), "Head", 32, 2, 8);
    std::string table(64 * 2048 * 2, '\0');
    for (int r = 0; r < 64; ++r) {
      const std::uint16_t one = 0x3C00;
      std::memcpy(table.data() + (static_cast<std::size_t>(r) * 2048 + r) * 2, &one, 2);
    }
    std::ofstream(dir / "embed.bin", std::ios::binary) << table;
  }

  std::unique_ptr<LFM3AudioCoreMLBackbone> make(bool deferPrefill16 = false) {
    std::map<std::string, LFM3AudioStageModel> stages;
    for (int stage = 0; stage < 2; ++stage) {
      const std::string package = stage == 0 ? "S0" : "S1";
      for (const char* name : {"d64", "d32", "p16", "p4"}) {
        const auto load = [this, package, name] {
          return LFM3AudioModels::loadModel(package, dir.path(), name,
                                            coreml::MLComputeUnits::cpuOnly);
        };
        const std::string key = std::to_string(stage) + ":" + name;
        if (deferPrefill16 && std::string(name) == "p16") {
          stages.emplace(key, LFM3AudioStageModel::deferred([this, load] {
                           ++loads;
                           if (failLoads) throw LFM3AudioError::modelNotFound("busy");
                           return load();
                         }));
        } else {
          stages.emplace(key, LFM3AudioStageModel::loaded(load()));
        }
      }
    }
    return std::make_unique<LFM3AudioCoreMLBackbone>(
        config, LFM3AudioEmbeddingTable(64, 2048, readExactFile(dir / "embed.bin", 64 * 2048 * 2)),
        stages,
        LFM3AudioModels::loadModel("Head", dir.path(), std::nullopt,
                                   coreml::MLComputeUnits::cpuOnly));
  }
};

float valueAt(const std::vector<std::uint16_t>& hidden, std::size_t at) {
  return coreml::halfToFloat(hidden[at]);
}

TEST(LFM3AudioCoreMLBackboneTest, PrefillDecodeAndTheCacheStates) {
  TinyBackbone tiny;
  auto backbone = tiny.make();
  // 22 positions from slot 0: a left-padded 16-chunk (10 padding rows), then a full one.
  std::vector<std::int32_t> ids(22, 3);
  ids.back() = 5;
  auto result = backbone->forward(LFM3AudioFeed::tokens(ids), std::nullopt);
  EXPECT_EQ(backbone->slot(), 32);
  EXPECT_EQ(backbone->padding(), 10);
  ASSERT_EQ(result.token, -1);
  ASSERT_EQ(result.hidden.size(), 2048u);
  // Each stage adds 1 + the chunks its state has seen (2): the last row is row 5 + 6.
  EXPECT_EQ(valueAt(result.hidden, 5), 7.0f);
  EXPECT_EQ(valueAt(result.hidden, 0), 6.0f);

  // One position at slot 32 no longer fits the 32-slot decode variant: the 64 one runs.
  const std::vector<std::int32_t> next = {9};
  result = backbone->forward(LFM3AudioFeed::tokens(next), LFM3AudioTokenSet{});
  EXPECT_TRUE(result.hidden.empty());
  EXPECT_EQ(result.token, 17);  // candidate 9 = chunk 1, index 1, chunk size 16
  EXPECT_EQ(backbone->slot(), 33);
  result = backbone->forward(LFM3AudioFeed::tokens(next), LFM3AudioTokenSet{17});
  EXPECT_EQ(result.token, 0);  // the rest tie: the earliest candidate wins

  // Audio rows stand in for placeholders, in order.
  std::vector<std::uint16_t> audio(2 * 2048, 0);
  audio[2047] = coreml::floatToHalf(4.0f);
  audio[2048 + 2047] = coreml::floatToHalf(2.0f);
  const std::vector<std::int32_t> withAudio = {7, 99, 99};
  result = backbone->forward(LFM3AudioFeed::tokensWithAudio(withAudio, audio, 99), std::nullopt);
  EXPECT_EQ(backbone->slot(), 37);  // greedy from slot 34: three one-position chunks
  EXPECT_EQ(valueAt(result.hidden, 2047), 2.0f + 2 * (1 + 7));

  // A fresh cache: counts start again.
  backbone->reset();
  EXPECT_EQ(backbone->slot(), 0);
  const std::vector<std::uint16_t> rows(2048 * 2 + 1024, 0);  // 2.5 rows: 2 positions
  result = backbone->forward(LFM3AudioFeed::embeddings(rows), std::nullopt);
  EXPECT_EQ(backbone->slot(), 4);  // padded to the 4-bucket
  EXPECT_EQ(backbone->padding(), 2);
  EXPECT_EQ(valueAt(result.hidden, 0), 4.0f);

  // Filling the context: the largest decode span is 64.
  backbone->reset();
  const std::vector<std::int32_t> many(64, 1);
  backbone->forward(LFM3AudioFeed::tokens(many), std::nullopt);
  EXPECT_EQ(backbone->slot(), 64);
  EXPECT_EQ(failure([&] { backbone->forward(LFM3AudioFeed::tokens(next), std::nullopt); }),
            "LFM3-Audio context full: 65 positions needed, 64 available");
}

TEST(LFM3AudioCoreMLBackboneTest, TopKCandidatesMapToTheirChunkOfTheVocabulary) {
  // A head whose "topk_v" is [1, 4, 8] over chunks of 16384 ids: candidate 13 is chunk 1,
  // and its id is that chunk's start plus the index the head reports for it.
  TinyBackbone tiny;
  tiny.config.topk = LFM3AudioPackConfig::TopK{8, 4, 16384};
  std::vector<std::int32_t> ids(32, 0);
  ids[13] = 3;
  lfm3_test::writeHead(tiny.dir.path(), "Head", 32, 4, 8, ids);
  auto backbone = tiny.make();
  backbone->forward(LFM3AudioFeed::tokens(std::vector<std::int32_t>(22, 3)), std::nullopt);
  // Token 13's embedding row makes hidden value 13 the largest of the 32 candidates.
  const std::vector<std::int32_t> thirteen = {13};
  EXPECT_EQ(backbone->forward(LFM3AudioFeed::tokens(thirteen), LFM3AudioTokenSet{}).token,
            16384 + 3);
}

TEST(LFM3AudioCoreMLBackboneTest, FeedErrorsAndDeferredVariants) {
  TinyBackbone tiny;
  auto backbone = tiny.make(true);
  EXPECT_EQ(tiny.loads, 0);
  EXPECT_EQ(failure([&] { backbone->forward(LFM3AudioFeed::tokens({}), std::nullopt); }),
            "LFM3-Audio processing failed: empty feed");
  const std::vector<std::int32_t> placeholders = {99, 99};
  const std::vector<std::uint16_t> oneRow(2048, 0);
  EXPECT_EQ(failure([&] {
              backbone->forward(LFM3AudioFeed::tokensWithAudio(placeholders, oneRow, 99),
                                std::nullopt);
            }),
            "LFM3-Audio processing failed: more placeholders than audio rows");
  const std::vector<std::int32_t> outside = {64};
  backbone->reset();
  EXPECT_EQ(failure([&] { backbone->forward(LFM3AudioFeed::tokens(outside), std::nullopt); }),
            "LFM3-Audio processing failed: token id 64 out of range");

  // The 16-position variant loads when prepared, once; a failing loader leaves it pending.
  tiny.failLoads = true;
  EXPECT_EQ(failure([&] { backbone->prepare(16); }), "LFM3-Audio model not found: busy");
  tiny.failLoads = false;
  backbone->prepare(16);
  const int loaded = tiny.loads;
  EXPECT_EQ(loaded, 1 + 2);  // the failed attempt, then both stages
  backbone->prepare(16);
  backbone->prepare(7);
  EXPECT_EQ(tiny.loads, loaded);
  backbone->reset();
  const std::vector<std::int32_t> sixteen(16, 2);
  EXPECT_EQ(valueAt(backbone->forward(LFM3AudioFeed::tokens(sixteen), std::nullopt).hidden, 2),
            5.0f);
}

TEST(LFM3AudioCoreMLBackboneTest, ConstructionRefusesBadPacks) {
  {
    TinyBackbone tiny;
    tiny.config.rope.erase("sliding");
    EXPECT_EQ(failure([&] { tiny.make(); }),
              "Invalid LFM3-Audio model: pack config has no RoPE tables");
  }
  {
    TinyBackbone tiny;
    tiny.config.stages[1].functions[0].calls = std::vector<std::string>{"d64", "nope"};
    EXPECT_EQ(failure([&] { tiny.make(); }),
              "LFM3-Audio model not found: backbone stage 1 function nope");
  }
  {
    TinyBackbone tiny;
    auto& functions = tiny.config.stages[1].functions;
    functions.erase(functions.begin(), functions.begin() + 2);
    EXPECT_EQ(failure([&] { tiny.make(); }),
              "Invalid LFM3-Audio model: pack has no decode function");
  }
  {
    // Every variant runs on one state per decode stage: a decode variant listing fewer calls
    // than the prefill variants would send the first prefill past the states.
    TinyBackbone tiny;
    tiny.config.stages[1].functions[0].calls = std::vector<std::string>{"d64"};
    tiny.config.stages[1].functions[1].calls = std::vector<std::string>{"d32"};
    EXPECT_EQ(failure([&] { tiny.make(); }),
              "Invalid LFM3-Audio model: variant of 4 positions calls 2 stages, the decode "
              "variant 1");
  }
  {
    // An "onehot" shorter than the variant's span would be written past its end.
    TinyBackbone tiny;
    for (const char* package : {"S0", "S1"}) {
      lfm3_test::writeStage(tiny.dir.path(), package,
                            {{"d64", 1}, {"d32", 1}, {"p16", 16}, {"p4", 4}}, 64, 4, 48);
    }
    EXPECT_EQ(failure([&] { tiny.make(); }),
              "Invalid LFM3-Audio model: onehot holds 48 values, expected at least 64");
  }
}

}  // namespace
}  // namespace drovan
