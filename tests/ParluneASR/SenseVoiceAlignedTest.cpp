#include <gtest/gtest.h>

#include <optional>

#include "EngineTestModels.h"
#include "Engines/EngineError.h"
#include "Engines/SenseVoiceAligned.h"

using namespace engine_test;
using parlune::SenseVoiceAligned;
using parlune::TextToken;

namespace {

const char* kSenseVoiceVocab = R"(["<blank>","<|en|>","\u2581he","llo","\u2581world","<|x|>"])";
constexpr int kVocabSize = 6;
constexpr int kDim = 560;

// "waveform" [1, 560·F] to "features" [1, F, 560]: frame t holds samples t·560 … t·560+559
// as the engine scaled them, so a test picks the features through the audio.
void writePreprocessor(const fs::path& folder, DataType featureType = DataType::float32,
                       int width = kDim) {
  MilWriter w;
  auto x = w.input("waveform", DataType::float32, {1, kDim},
                   mlmodel::Flexible::range({{1, 1}, {1, -1}}));
  auto f = w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({1, -1, width})}});
  w.output("features", castTo(w, f, featureType));
  w.write(folder);
}

struct EncoderSpec {
  DataType logitType = DataType::float32;
  std::optional<mlmodel::Flexible> speech =
      mlmodel::Flexible::enumeratedShapes({{1, 16, kDim}, {1, 8, kDim}, {1, 16, kDim}});
  std::vector<std::int64_t> shape = {1, 8, kDim};
  std::int32_t language = 0;
  std::int32_t frames = 0;  // the "speech_lengths" the model expects
};

// "ctc_logits" [1, 4 + B, V]: four query rows, then the first V feature values of every
// speech frame. The logits are silenced (all zero, every frame blank) unless "language",
// "textnorm" and "speech_lengths" hold the values the recognizer must send.
void writeEncoder(const fs::path& folder, const EncoderSpec& spec) {
  MilWriter w;
  auto speech = w.input("speech", DataType::float32, spec.shape, spec.speech);
  auto lengths = w.input("speech_lengths", DataType::int32, {1});
  auto language = w.input("language", DataType::int32, {1});
  auto textnorm = w.input("textnorm", DataType::int32, {1});
  auto query = w.constant(denseRows({{{1, 9}}, {}, {}, {}}, kVocabSize), {1, 4, kVocabSize});
  auto frames = w.op("slice_by_size", {{"x", speech},
                                       {"begin", MilWriter::ints({0, 0, 0})},
                                       {"size", MilWriter::ints({1, -1, kVocabSize})}});
  auto logits =
      w.op("concat", {{"values", MilWriter::list({query, frames})}, {"axis", MilWriter::i(1)}});
  auto open = w.op("mul", {{"x", gate(w, language, spec.language)}, {"y", gate(w, textnorm, 14)}});
  open = w.op("mul", {{"x", open}, {"y", gate(w, lengths, spec.frames)}});
  w.output("ctc_logits", castTo(w, w.op("mul", {{"x", logits}, {"y", open}}), spec.logitType));
  w.write(folder);
}

SenseVoiceAligned load(const fs::path& folder) {
  return SenseVoiceAligned(
      drovan::SenseVoiceModels::load(folder, drovan::SenseVoiceEncoderPrecision::fp16));
}

SenseVoiceAligned makeEngine(const TempDir& dir, const EncoderSpec& spec,
                             DataType featureType = DataType::float32) {
  writePreprocessor(dir.path() / "SenseVoicePreprocessor.mlmodelc", featureType);
  writeEncoder(dir.path() / "SenseVoiceSmall.mlmodelc", spec);
  writeText(dir.path() / "vocab.json", kSenseVoiceVocab);
  return load(dir.path());
}

// Audio whose feature frames are the given logit rows (zeros after the V token values).
std::vector<float> audioFor(const SparseRows& rows) {
  std::vector<float> samples(rows.size() * kDim, 0.0f);
  for (std::size_t t = 0; t < rows.size(); ++t) {
    for (auto [id, value] : rows[t]) samples[t * kDim + id] = value / 32768.0f;
  }
  return samples;
}

const std::map<int, float> kSenseVoiceBlankFrame{{0, 8}};

}  // namespace

TEST(SenseVoiceAlignedTest, SpellsAndTimesTheGreedyTokens) {
  const std::string he = "\u2581he", world = "\u2581world";
  struct Case {
    const char* name;
    SparseRows rows;
    double offset;
    std::int32_t langId;
    std::vector<TextToken> want;
  };
  const Case cases[] = {
      // A tag frame, a repeated token, a token after it, and one token twice around a blank:
      // 60 ms frames shifted back by 30 ms, the last end capped at the last frame's end.
      {"sentence",
       {{{1, 8}, {0, 4}},
        {{2, 8}},
        {{2, 8}},
        {{3, 8}},
        kSenseVoiceBlankFrame,
        {{4, 8}},
        kSenseVoiceBlankFrame,
        {{4, 8}}},
       2.0,
       7,
       {{he, 2.03, 2.15}, {"llo", 2.15, 2.21}, {world, 2.27, 2.33}, {world, 2.39, 2.45}}},
      // A token on frame 0 starts exactly at the offset.
      {"first frame", {{{3, 8}}, kSenseVoiceBlankFrame}, 1.5, 0, {{"llo", 1.5, 1.53}}},
      // A dropped tag between two equal tokens: the alignment needs a blank there, so the
      // two tokens keep one frame each.
      {"tag between equal tokens",
       {{{4, 8}}, {{5, 8}}, {{4, 8}}},
       0.0,
       -3,
       {{world, 0.0, 0.03}, {world, 0.09, 0.15}}},
      // Under a tag, blank and the next token score the same: staying on the token wins the
      // tie, so the token starts on the tag's frame.
      {"tie before a token",
       {{{5, 8}, {0, 4}, {4, 4}}, {{4, 8}}, kSenseVoiceBlankFrame},
       0.0,
       0,
       {{world, 0.0, 0.09}}},
  };
  for (DataType logitType : {DataType::float32, DataType::float16}) {
    for (DataType featureType : {DataType::float32, DataType::float16}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " logits " + mlmodel::milTypeName(logitType) +
                     " features " + mlmodel::milTypeName(featureType));
        TempDir dir;
        EncoderSpec spec;
        spec.logitType = logitType;
        spec.language = c.langId;
        spec.frames = static_cast<std::int32_t>(c.rows.size());
        auto engine = makeEngine(dir, spec, featureType);
        expectTokens(engine.transcribe(audioFor(c.rows), c.offset, c.langId), c.want);
      }
    }
  }
}

TEST(SenseVoiceAlignedTest, AcceptedFrameCountsComeFromTheSpeechInput) {
  struct Case {
    const char* name;
    std::optional<mlmodel::Flexible> flexible;
    std::vector<std::int64_t> shape;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"enumerated, unsorted with a duplicate",
       mlmodel::Flexible::enumeratedShapes({{1, 16, kDim}, {1, 8, kDim}, {1, 16, kDim}}),
       {1, 8, kDim},
       {8, 16}},
      {"fixed", std::nullopt, {1, 1800, kDim}, {1800}},
      {"range: the standard buckets inside it",
       mlmodel::Flexible::range({{1, 1}, {200, 1100}, {kDim, kDim}}),
       {1, 200, kDim},
       {256, 512, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EncoderSpec spec;
    spec.speech = c.flexible;
    spec.shape = c.shape;
    EXPECT_EQ(makeEngine(dir, spec).accepted(), c.want);
  }
}

TEST(SenseVoiceAlignedTest, BucketsAndTheLargestBucketCut) {
  TempDir dir;
  EncoderSpec spec;  // accepts 8 and 16 frames
  // 8 frames fill the 8-frame bucket; 9 take the 16-frame one.
  for (int frames : {8, 9}) {
    SCOPED_TRACE(frames);
    spec.frames = frames;
    auto engine = makeEngine(dir, spec);
    SparseRows rows(frames, kSenseVoiceBlankFrame);
    rows[frames - 1] = {{3, 8}};
    auto tokens = engine.transcribe(audioFor(rows), 0, 0);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_NEAR(tokens[0].start, (frames - 1) * 0.06 - 0.03, 1e-9);
  }
  // 20 frames are cut to the largest bucket: "speech_lengths" is 16 and a token on frame 18
  // is never seen.
  spec.frames = 16;
  auto engine = makeEngine(dir, spec);
  SparseRows rows(20, kSenseVoiceBlankFrame);
  rows[15] = {{2, 8}};
  rows[18] = {{3, 8}};
  expectTokens(engine.transcribe(audioFor(rows), 0, 0), {{"\u2581he", 0.87, 0.93}});
}

TEST(SenseVoiceAlignedTest, SegmentsWithNothingToRecognize) {
  TempDir dir;
  EncoderSpec spec;
  spec.frames = 3;
  auto engine = makeEngine(dir, spec);
  EXPECT_TRUE(engine.transcribe({}, 0, 0).empty());
  EXPECT_TRUE(
      engine
          .transcribe(
              audioFor({kSenseVoiceBlankFrame, kSenseVoiceBlankFrame, kSenseVoiceBlankFrame}), 0, 0)
          .empty());
  // Only tags, and an id the vocabulary does not hold (a vocabulary of 5 entries).
  writeText(dir.path() / "vocab.json", R"(["<blank>","<|en|>","a","b","c"])");
  auto shortVocab = load(dir.path());
  EXPECT_TRUE(shortVocab.transcribe(audioFor({{{1, 8}}, {{5, 8}}, {{1, 8}}}), 0, 0).empty());

  // Logits with only the query positions, and encoders without the outputs.
  MilWriter w;
  auto s = w.input("speech", DataType::float32, {1, 8, kDim});
  w.input("speech_lengths", DataType::int32, {1});
  w.input("language", DataType::int32, {1});
  w.input("textnorm", DataType::int32, {1});
  auto rows = w.op("slice_by_size", {{"x", s},
                                     {"begin", MilWriter::ints({0, 0, 0})},
                                     {"size", MilWriter::ints({1, 4, kVocabSize})}});
  w.output("ctc_logits", rows);
  w.write(dir.path() / "SenseVoiceSmall.mlmodelc");
  EXPECT_TRUE(load(dir.path()).transcribe(audioFor({{{2, 8}}}), 0, 0).empty());

  MilWriter other;
  auto x = other.input("speech", DataType::float32, {1, 8, kDim});
  other.input("speech_lengths", DataType::int32, {1});
  other.input("language", DataType::int32, {1});
  other.input("textnorm", DataType::int32, {1});
  other.output("logits", other.op("relu", {{"x", x}}));
  other.write(dir.path() / "SenseVoiceSmall.mlmodelc");
  EXPECT_TRUE(load(dir.path()).transcribe(audioFor({{{2, 8}}}), 0, 0).empty());

  MilWriter pre;
  auto wave = pre.input("waveform", DataType::float32, {1, kDim},
                        mlmodel::Flexible::range({{1, 1}, {1, -1}}));
  pre.output("other", pre.op("relu", {{"x", wave}}));
  pre.write(dir.path() / "SenseVoicePreprocessor.mlmodelc");
  EXPECT_TRUE(load(dir.path()).transcribe(audioFor({{{2, 8}}}), 0, 0).empty());
}

TEST(SenseVoiceAlignedTest, OutputsOfTheWrongShapeOrTypeAreRefused) {
  TempDir dir;
  EncoderSpec spec;
  spec.frames = 2;
  makeEngine(dir, spec);
  // Features of 280 values a frame would make the engine read past them.
  writePreprocessor(dir.path() / "SenseVoicePreprocessor.mlmodelc", DataType::float32, 280);
  try {
    load(dir.path()).transcribe(std::vector<float>(2 * kDim, 0.0f), 0, 0);
    FAIL() << "no error";
  } catch (const parlune::EngineError& e) {
    EXPECT_EQ(
        e.description(),
        "bad-model-output: SenseVoice preprocessor output \"features\" has shape [1, 4, 280], "
        "expected [1, F, 560]");
  }

  // Every dimension is checked, the first one too: features of two batch rows (or of none,
  // which would hold no values at all) are not one utterance's frames.
  {
    MilWriter w;
    auto x = w.input("waveform", DataType::float32, {1, kDim},
                     mlmodel::Flexible::range({{1, 1}, {1, -1}}));
    w.output("features", w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({2, -1, kDim})}}));
    w.write(dir.path() / "SenseVoicePreprocessor.mlmodelc");
  }
  try {
    load(dir.path()).transcribe(std::vector<float>(4 * kDim, 0.0f), 0, 0);
    FAIL() << "no error";
  } catch (const parlune::EngineError& e) {
    EXPECT_EQ(
        e.description(),
        "bad-model-output: SenseVoice preprocessor output \"features\" has shape [2, 2, 560], "
        "expected [1, F, 560]");
  }

  writePreprocessor(dir.path() / "SenseVoicePreprocessor.mlmodelc");
  for (bool integers : {true, false}) {
    MilWriter w;
    auto s = w.input("speech", DataType::float32, {1, 8, kDim});
    w.input("speech_lengths", DataType::int32, {1});
    w.input("language", DataType::int32, {1});
    w.input("textnorm", DataType::int32, {1});
    auto flat = w.op("reshape", {{"x", s}, {"shape", MilWriter::ints({8, kDim})}});
    w.output("ctc_logits", integers ? castTo(w, s, DataType::int32) : flat);
    w.write(dir.path() / "SenseVoiceSmall.mlmodelc");
    EXPECT_THROW(load(dir.path()).transcribe(std::vector<float>(2 * kDim, 0.0f), 0, 0),
                 parlune::EngineError);
  }
}
