#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "Engine/ParluneError.h"
#include "EngineTestModels.h"
#include "Engines/EngineError.h"
#include "Engines/GraniteCTC.h"
#include "coreml/MLModelError.h"
#include "foundation/FileError.h"
#include "foundation/JsonError.h"

using namespace engine_test;
using parlune::GraniteCTC;
using parlune::TextToken;

namespace {

constexpr std::int64_t kRows = GraniteCTC::maxRows;

enum class Ids {
  // Per output frame (every fourth row), the loudest of the 80 log-mel bands of the row's
  // first frame: the model hears what the front end computed.
  loudestBand,
  // Output frame j answers j, with one frame more than the rows cover (rows ÷ 4 + 1), so a
  // window's stitching shows in the ids.
  index,
  // Float ids, which the engine cannot read.
  floats,
  // No "valid_output_frames".
  missing,
};

void writeModel(const fs::path& folder, Ids kind) {
  MilWriter w;
  auto features = w.input("features", DataType::float16, {1, kRows, GraniteCTC::rowWidth});
  auto valid = w.input("valid_frames", DataType::int32, {1});
  auto four = w.constantInts({4}, {1});
  auto outputs = w.op("floor_div", {{"x", valid}, {"y", four}},
                      {DataType::int32, std::vector<std::int64_t>{1}});
  switch (kind) {
    case Ids::loudestBand: {
      auto bands = w.op("slice_by_size", {{"x", features},
                                          {"begin", MilWriter::ints({0, 0, 0})},
                                          {"size", MilWriter::ints({1, kRows, 80})}});
      auto grouped =
          w.op("reshape", {{"x", bands}, {"shape", MilWriter::ints({kRows / 4, 4, 80})}});
      auto first = w.op("slice_by_size", {{"x", grouped},
                                          {"begin", MilWriter::ints({0, 0, 0})},
                                          {"size", MilWriter::ints({kRows / 4, 1, 80})}});
      w.output("frame_ids", w.op("reduce_argmax", {{"x", first}, {"axis", MilWriter::i(-1)}},
                                 {DataType::int32, {}}));
      w.output("valid_output_frames", outputs);
      break;
    }
    case Ids::index:
    case Ids::floats: {
      auto range = w.op("range_1d",
                        {{"start", MilWriter::i(0)},
                         {"end", MilWriter::i(kRows / 4 + 1)},
                         {"step", MilWriter::i(1)}},
                        {DataType::int32, std::vector<std::int64_t>{kRows / 4 + 1}});
      w.output("frame_ids", kind == Ids::floats
                                ? w.op("cast", {{"x", range}, {"dtype", MilWriter::s("fp32")}},
                                       {DataType::float32, {}})
                                : range);
      w.output("valid_output_frames", w.op("add", {{"x", outputs}, {"y", w.constantInts({1}, {1})}},
                                           {DataType::int32, std::vector<std::int64_t>{1}}));
      break;
    }
    case Ids::missing:
      w.output("frame_ids", w.op("identity", {{"x", valid}}));
      break;
  }
  w.write(folder);
}

// Bands 27 and 28 hold 1 kHz.
const char* kTokenizer =
    R"({"version":"1.0","model":{"type":"BPE","vocab":{"<blank>":0,"\u2581to":27,"ne":28,"<unk>":4}}})";

GraniteCTC makeEngine(const TempDir& dir, Ids kind,
                      const char* folderName = "GraniteSpeech.mlmodelc") {
  writeModel(dir.path() / folderName, kind);
  writeText(dir.path() / "tokenizer.json", kTokenizer);
  return GraniteCTC(dir.path());
}

std::vector<float> tone(double hz, std::size_t count, float amplitude = 0.5f) {
  std::vector<float> x(count);
  for (std::size_t i = 0; i < count; ++i) {
    x[i] = amplitude *
           static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000));
  }
  return x;
}

}  // namespace

TEST(GraniteCTCTest, TokenizerVocabularyAndItsFaults) {
  EXPECT_EQ(GraniteCTC::parseTokenizer(R"({"model":{"vocab":{"x":2}}})"),
            (std::vector<std::string>{"", "", "x"}));
  EXPECT_EQ(GraniteCTC::parseTokenizer(R"({"model":{"vocab":{}}})"),
            (std::vector<std::string>{""}));
  EXPECT_EQ(
      GraniteCTC::parseTokenizer(R"({"model":{"vocab":{"a":0,"b":1}},"added_tokens":[]})").size(),
      2u);

  // Wrong structures, and ids the list cannot hold: a negative one, and ones so large that
  // sizing the list by them would exhaust memory.
  const char* bad[] = {
      R"([1])",
      R"({"vocab":{"a":0}})",
      R"({"model":[]})",
      R"({"model":{"vocab":["a"]}})",
      R"({"model":{"vocab":{"a":"0"}}})",
      R"({"model":{"vocab":{"a":1.5}}})",
      R"({"model":{"vocab":{"a":-1}}})",
      R"({"model":{"vocab":{"a":0,"b":1048576}}})",
      R"({"model":{"vocab":{"a":9223372036854775807}}})",
      R"({"model":{"vocab":{"a":18446744073709551615}}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      GraniteCTC::parseTokenizer(text);
      FAIL() << "accepted";
    } catch (const parlune::ParluneError& e) {
      EXPECT_EQ(e.domain(), "parlune-asr");
      EXPECT_EQ(static_cast<const platform::Error&>(e).code(), 3);
      EXPECT_EQ(e.description(), "bad-tokenizer");
    }
  }
  EXPECT_EQ(GraniteCTC::parseTokenizer(R"({"model":{"vocab":{"a":1048575}}})").size(), 1048576u);
  EXPECT_THROW(GraniteCTC::parseTokenizer("{\"model\":"), foundation::JsonError);

  // Through the folder: a missing file is the read error, a bad one "bad-tokenizer".
  TempDir dir;
  writeModel(dir.path() / "GraniteSpeech.mlmodelc", Ids::index);
  EXPECT_THROW(GraniteCTC{dir.path()}, foundation::FileError);
  writeText(dir.path() / "tokenizer.json", R"({"model":{"vocab":{"a":-5}}})");
  EXPECT_THROW(GraniteCTC{dir.path()}, parlune::ParluneError);
}

TEST(GraniteCTCTest, TokensFromFrameIds) {
  const std::vector<std::string> vocab = {"<blank>", "\u2581a", "<|tag|>", "<0xE4>", "<0xB8>",
                                          "b",       "<0xAD>",  "<0x41>",  "<0xZZ>", "<0xFF>"};
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    std::vector<TextToken> want;
  };
  const Case cases[] = {
      {"repeat, blank, repeat", {5, 5, 0, 5}, {{"b", 0, 0.16}, {"b", 0.24, 0.32}}},
      {"three bytes of one character",
       {3, 4, 6, 1},
       {{"\u4e2d", 0, 0.24}, {"\u2581a", 0.24, 0.32}}},
      {"an ASCII byte", {0, 7}, {{"A", 0.08, 0.16}}},
      {"four bytes that never decode are dropped", {9, 3, 9, 3, 6, 5}, {{"b", 0.4, 0.48}}},
      {"a plain token drops pending bytes", {3, 4, 5, 6}, {{"b", 0.16, 0.24}}},
      {"a repeated byte token is one byte, and extends nothing",
       {3, 3, 4, 4, 6},
       {{"\u4e2d", 0, 0.40}}},
      {"tags and malformed byte tokens are never text", {2, 8, 1, 1}, {{"\u2581a", 0.16, 0.32}}},
      // Ids the vocabulary does not hold, negative ones included, read nothing; a repeat of
      // one extends the token before it like any repeated frame.
      {"ids outside the vocabulary",
       {1, -1, 10, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max(), 5, -7, -7},
       {{"\u2581a", 0, 0.08}, {"b", 0.40, 0.64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectTokens(GraniteCTC::assembleTokens(c.ids, vocab), c.want);
  }
}

TEST(GraniteCTCTest, WindowAndFilterbank) {
  TempDir dir;
  auto engine = makeEngine(dir, Ids::index);
  const auto& w = engine.window();
  ASSERT_EQ(w.size(), 512u);
  EXPECT_EQ(w[55], 0.0f);
  EXPECT_EQ(w[56], 0.0f);  // periodic Hann: k = 0
  EXPECT_FLOAT_EQ(w[256], 1.0f);
  EXPECT_FLOAT_EQ(w[156], 0.5f);
  EXPECT_EQ(w[456], 0.0f);
  double sum = 0;
  for (float v : w) sum += v;
  EXPECT_NEAR(sum, 200.0, 1e-3);

  const auto& mel = engine.mel();
  ASSERT_EQ(mel.size(), 257u * 80u);
  // 8 kHz lies on the last edge: no band weighs it; DC lies on the first edge.
  for (int i = 0; i < 80; ++i) {
    EXPECT_NEAR(mel[256 * 80 + i], 0.0f, 1e-6) << i;
    EXPECT_NEAR(mel[0 * 80 + i], 0.0f, 1e-6) << i;
  }
  // Every band has a positive weight somewhere, and weights peak at no more than 1.
  for (int i = 0; i < 80; ++i) {
    float top = 0;
    for (int m = 0; m < 257; ++m) top = std::max(top, mel[m * 80 + i]);
    EXPECT_GT(top, 0.0f) << i;
    EXPECT_LE(top, 1.0f) << i;
  }
}

TEST(GraniteCTCTest, LogMelFeaturesMatchAReferenceComputation) {
  TempDir dir;
  auto engine = makeEngine(dir, Ids::index);

  // Frame counts: the centred count rounded down to even; two frames per model row.
  const std::pair<std::size_t, std::int64_t> counts[] = {
      {0, 0},    {159, 0},  {160, 2},     {319, 2},     {320, 2},    {480, 4},
      {1119, 6}, {1120, 8}, {16000, 100}, {16159, 100}, {16160, 102}};
  for (auto [n, frames] : counts) {
    auto f = engine.logMelFeatures(std::vector<float>(n, 0.1f));
    EXPECT_EQ(f.frames, frames) << n;
    EXPECT_EQ(f.rows, frames / 2) << n;
    EXPECT_EQ(f.values.size(), static_cast<std::size_t>(frames * 160)) << n;
  }

  // Values from a plain double-precision DFT of the same framing (the script beside this
  // test): a 1 kHz tone of amplitude 0.5 over 1600 samples, and a 160-sample run that needs
  // one zero appended before framing.
  auto toneFeatures = engine.logMelFeatures(tone(1000, 1600));
  ASSERT_EQ(toneFeatures.frames, 10);
  const float* frame5 = toneFeatures.values.data() + 5 * 160;
  int loudest = 0;
  for (int i = 1; i < 80; ++i) {
    if (frame5[i] > frame5[loudest]) loudest = i;
  }
  EXPECT_EQ(loudest, 28);
  const float* frame0 = toneFeatures.values.data();
  EXPECT_NEAR(frame0[27], 1.7577817661378328, 2e-4);  // louder than band 28 below
  const std::pair<int, double> toneBands[] = {
      {0, -0.15994091142667766}, {20, 0.1980894857647737}, {27, 1.8375115171562193},
      {28, 1.8400590885733221},  {29, 1.5432074751478226}, {79, -0.15994091142667766}};
  for (auto [band, value] : toneBands) EXPECT_NEAR(frame5[band], value, 2e-4) << band;
  EXPECT_NEAR(toneFeatures.values[1 * 160 + 80 + 28], 0.04649050364078189, 2e-4);
  EXPECT_NEAR(frame0[28], 1.7470780812917583, 2e-4);
  EXPECT_NEAR(toneFeatures.values[9 * 160 + 80 + 28], -0.0006006148071620032, 2e-4);

  std::vector<float> run(160);
  for (int i = 0; i < 160; ++i) run[i] = 0.3f * std::sin(0.1f * i) + 0.001f * i;
  auto shortFeatures = engine.logMelFeatures(run);
  ASSERT_EQ(shortFeatures.frames, 2);
  struct Value {
    int frame, band;
    double logMel, delta;
  };
  const Value values[] = {{0, 0, 1.46395262622566, 0.0741739077249638},
                          {0, 40, 0.6649198953727897, 0.03907118431538248},
                          {0, 79, 0.3594915787884645, 0.1712073187577975},
                          {1, 0, 1.6123004416755875, 0.0741739077249638},
                          {1, 79, 0.7019062163040595, 0.1712073187577975}};
  for (const auto& v : values) {
    EXPECT_NEAR(shortFeatures.values[v.frame * 160 + v.band], v.logMel, 2e-4)
        << v.frame << " " << v.band;
    EXPECT_NEAR(shortFeatures.values[v.frame * 160 + 80 + v.band], v.delta, 2e-4)
        << v.frame << " " << v.band;
  }
}

TEST(GraniteCTCTest, RecognizesAToneThroughTheModel) {
  TempDir dir;
  auto engine = makeEngine(dir, Ids::loudestBand);
  std::vector<double> reported;
  auto progress = [&](double f) { reported.push_back(f); };
  // One second: 100 frames, 50 rows, 12 output frames. The first frame, half of it reflected
  // edge, is loudest in band 27; the rest in band 28.
  expectTokens(engine.transcribe(tone(1000, 16000), progress),
               {{"\u2581to", 0, 0.08}, {"ne", 0.08, 0.96}});
  EXPECT_EQ(reported, std::vector<double>{1.0});

  // Fewer than 4 rows: the model does not run, and progress still ends at 1.
  reported.clear();
  EXPECT_TRUE(engine.transcribe(tone(1000, 1119), progress).empty());
  EXPECT_TRUE(engine.transcribe(tone(1000, 100), progress).empty());
  EXPECT_EQ(reported, (std::vector<double>{1.0, 1.0}));
  reported.clear();
  EXPECT_TRUE(engine.transcribe({}, progress).empty());
  EXPECT_TRUE(reported.empty());
}

TEST(GraniteCTCTest, LongInputIsStitchedFromWindows) {
  TempDir dir;
  auto engine = makeEngine(dir, Ids::index);
  // One sample past a full core window: the second window starts 20.48 s early, so its kept
  // ids begin at its output frame 256.
  const std::vector<float> samples(GraniteCTC::coreSamples + 1, 0.01f);
  std::vector<double> reported;
  auto ids = engine.frameIds(samples, [&](double f) { reported.push_back(f); });
  ASSERT_EQ(ids.size(), 3585u);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[3583], 3583);
  EXPECT_EQ(ids[3584], 256);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_DOUBLE_EQ(reported[0], static_cast<double>(GraniteCTC::coreSamples) / samples.size());
  EXPECT_EQ(reported[1], 1.0);

  // Exactly one core window is one window.
  reported.clear();
  ids = engine.frameIds(std::span<const float>(samples).first(GraniteCTC::coreSamples),
                        [&](double f) { reported.push_back(f); });
  EXPECT_EQ(ids.size(), 3584u);
  EXPECT_EQ(reported, std::vector<double>{1.0});

  platform::CancellationToken cancel;
  cancel.cancel();
  reported.clear();
  try {
    engine.transcribe(
        samples, [&](double f) { reported.push_back(f); }, cancel);
    FAIL() << "not cancelled";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(e.isCancellation());
  }
  EXPECT_TRUE(reported.empty());
}

TEST(GraniteCTCTest, PackageIsCompiledIntoPlaceOnce) {
  TempDir dir;
  auto engine = makeEngine(dir, Ids::loudestBand, "GraniteSpeech.mlpackage");
  EXPECT_TRUE(fs::exists(dir.path() / "GraniteSpeech.mlmodelc" / "model.mil"));
  EXPECT_FALSE(fs::exists(dir.path() / "GraniteSpeech.mlpackage"));
  EXPECT_EQ(engine.transcribe(tone(1000, 16000), nullptr).size(), 2u);

  // Neither form: the compiler's error, and the folder stays as it was.
  TempDir empty;
  writeText(empty.path() / "tokenizer.json", kTokenizer);
  EXPECT_THROW(GraniteCTC{empty.path()}, coreml::MLModelError);
  EXPECT_EQ(std::distance(fs::directory_iterator(empty.path()), fs::directory_iterator()), 1);
}

TEST(GraniteCTCTest, ModelOutputsAreChecked) {
  TempDir dir;
  auto floats = makeEngine(dir, Ids::floats);
  try {
    floats.transcribe(tone(1000, 16000), nullptr);
    FAIL() << "float ids read";
  } catch (const parlune::EngineError& e) {
    EXPECT_EQ(e.description(),
              "bad-model-output: Granite model output \"frame_ids\" does not hold int32 values");
  }
  auto missing = makeEngine(dir, Ids::missing);
  EXPECT_TRUE(missing.transcribe(tone(1000, 16000), nullptr).empty());
}
