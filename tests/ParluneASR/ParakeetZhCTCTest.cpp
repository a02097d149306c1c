#include <gtest/gtest.h>

#include "EngineTestModels.h"
#include "Engines/EngineError.h"
#include "Engines/ParakeetZhCTC.h"
#include "coreml/MLModelError.h"
#include "foundation/FileError.h"

using namespace engine_test;
using parlune::ParakeetZhCTC;
using parlune::TextToken;

namespace {

// Id 4, the last of five logits, is the blank; id 0 is never emitted.
const char* kZhVocab = R"(["<unk>","\u4f60","\u597d","\u2581hi"])";
constexpr int kLogits = 5;
constexpr int kRow = 128;  // samples per decoder frame in these models
constexpr int kBlank = 4;

struct ChainSpec {
  DataType logitType = DataType::float32;
  bool encodedLength = true;
  std::int32_t audioLength = 0;  // the "audio_length" the preprocessor expects
};

// Preprocessor: "mel" = the window as [1, 1875, 128] rows, gated on "audio_length";
// "mel_length" = audio_length ÷ 128. Encoder: the first five values of every row, and that
// length as "encoded_length". Decoder: those values as "ctc_logits" [1, 1875, 5]. So frame z's
// logits are samples z·128 … z·128+4.
void writeChain(const fs::path& folder, const ChainSpec& spec) {
  {
    MilWriter w;
    auto audio = w.input("audio_signal", DataType::float32, {1, 240000});
    auto length = w.input("audio_length", DataType::int32, {1});
    auto rows = w.op("reshape", {{"x", audio}, {"shape", MilWriter::ints({1, 1875, kRow})}});
    w.output("mel", w.op("mul", {{"x", rows}, {"y", gate(w, length, spec.audioLength)}}));
    w.output("mel_length", w.op("floor_div", {{"x", length}, {"y", w.constantInts({kRow}, {1})}},
                                {DataType::int32, std::vector<std::int64_t>{1}}));
    w.write(folder / "Preprocessor.mlmodelc");
  }
  {
    MilWriter w;
    auto mel = w.input("audio_signal", DataType::float32, {1, 1875, kRow});
    auto length = w.input("length", DataType::int32, {1});
    w.output("encoder_output",
             w.op("slice_by_size", {{"x", mel},
                                    {"begin", MilWriter::ints({0, 0, 0})},
                                    {"size", MilWriter::ints({1, -1, kLogits})}}));
    if (spec.encodedLength) w.output("encoded_length", w.op("identity", {{"x", length}}));
    w.write(folder / "Encoder-v2-int8.mlmodelc");
  }
  {
    MilWriter w;
    auto encoded = w.input("encoder_output", DataType::float32, {1, 1875, kLogits});
    w.output("ctc_logits", castTo(w, w.op("identity", {{"x", encoded}}), spec.logitType));
    w.write(folder / "Decoder.mlmodelc");
  }
}

ParakeetZhCTC makeEngine(const TempDir& dir, const ChainSpec& spec) {
  writeChain(dir.path(), spec);
  writeText(dir.path() / "vocab.json", kZhVocab);
  return ParakeetZhCTC(dir.path());
}

// `count` samples whose frames carry the given logit rows.
std::vector<float> audioFor(const SparseRows& rows, std::size_t count) {
  std::vector<float> samples(count, 0.0f);
  for (std::size_t z = 0; z < rows.size(); ++z) {
    for (auto [id, value] : rows[z]) samples.at(z * kRow + id) = value;
  }
  return samples;
}

const std::map<int, float> kZhBlankFrame{{kBlank, 3}};
const std::string kNi = "\u4f60", kHao = "\u597d";

}  // namespace

TEST(ParakeetZhCTCTest, SpellsAndTimesTheGreedyTokens) {
  // A token over three frames, another around a blank, then frames of id 0: the first of
  // them ends nothing, the second moves the last token's end. Tied logits pick the lower id.
  const SparseRows rows = {{{1, 2}},      {{1, 2}}, {{1, 2}}, kZhBlankFrame, {{2, 2}, {3, 2}},
                           kZhBlankFrame, {{2, 2}}, {{0, 2}}, {{0, 2}}};
  for (DataType type : {DataType::float32, DataType::float16}) {
    SCOPED_TRACE(mlmodel::milTypeName(type));
    TempDir dir;
    ChainSpec spec;
    spec.logitType = type;
    spec.audioLength = 9 * kRow;
    auto engine = makeEngine(dir, spec);
    EXPECT_EQ(engine.vocab().size(), 4u);
    // The zero frames after the segment are id 0 too, but lie beyond "encoded_length" (9).
    expectTokens(engine.transcribe(audioFor(rows, 9 * kRow), 1.0),
                 {{kNi, 1.0, 1.24}, {kHao, 1.32, 1.4}, {kHao, 1.48, 1.72}});
  }
}

TEST(ParakeetZhCTCTest, WindowAndValidFrames) {
  TempDir dir;
  ChainSpec spec;
  // Longer than the window: only the first 240 000 samples are heard.
  spec.audioLength = 240000;
  auto engine = makeEngine(dir, spec);
  SparseRows rows(1875, kZhBlankFrame);
  rows[0] = {{1, 2}};
  auto samples = audioFor(rows, 250000);
  samples[240000 + 2] = 9;
  expectTokens(engine.transcribe(samples, 0), {{kNi, 0, 0.08}});

  // One sample, padded to the window: "encoded_length" 0 still decodes frame 0, whose
  // logits are that sample and zeros.
  spec.audioLength = 1;
  engine = makeEngine(dir, spec);
  expectTokens(engine.transcribe(std::vector<float>{-1.0f}, 2.0), {{kNi, 2.0, 2.08}});
  EXPECT_TRUE(engine.transcribe({}, 0).empty());

  // Without "encoded_length" every frame is decoded: the silence after the segment is id 0,
  // which stretches the last token to the end of the window (1875 frames).
  spec.audioLength = 2 * kRow;
  spec.encodedLength = false;
  engine = makeEngine(dir, spec);
  expectTokens(engine.transcribe(audioFor({{{2, 2}}, kZhBlankFrame}, 2 * kRow), 0),
               {{kHao, 0, 150.0}});
}

TEST(ParakeetZhCTCTest, MissingOutputsYieldNothing) {
  TempDir dir;
  ChainSpec spec;
  spec.audioLength = kRow;
  makeEngine(dir, spec);
  MilWriter w;
  auto encoded = w.input("encoder_output", DataType::float32, {1, 1875, kLogits});
  w.output("logits", w.op("identity", {{"x", encoded}}));
  w.write(dir.path() / "Decoder.mlmodelc");
  EXPECT_TRUE(ParakeetZhCTC(dir.path()).transcribe(audioFor({{{1, 2}}}, kRow), 0).empty());
}

TEST(ParakeetZhCTCTest, FolderContentsAreChecked) {
  TempDir dir;
  ChainSpec spec;
  writeChain(dir.path(), spec);
  EXPECT_THROW(ParakeetZhCTC{dir.path()}, foundation::FileError);  // no vocab.json

  struct Case {
    const char* text;
    const char* detail;
  };
  const Case cases[] = {
      {"{\"0\":\"a\"}", "not a JSON array of strings"},
      {"[\"a\", 7]", "element 1 is not a string"},
      {"[\"a\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeText(dir.path() / "vocab.json", c.text);
    try {
      ParakeetZhCTC engine(dir.path());
      FAIL() << "loaded";
    } catch (const parlune::EngineError& e) {
      EXPECT_EQ(e.errorCode(), parlune::EngineError::Code::badVocabulary);
      if (c.detail) {
        EXPECT_EQ(e.description(),
                  "bad-vocab: " + (dir.path() / "vocab.json").string() + ": " + c.detail);
      }
    }
  }
  writeText(dir.path() / "vocab.json", kZhVocab);
  fs::remove_all(dir.path() / "Decoder.mlmodelc");
  EXPECT_THROW(ParakeetZhCTC{dir.path()}, coreml::MLModelError);

  // Logits without the frame axis cannot be decoded.
  MilWriter w;
  auto encoded = w.input("encoder_output", DataType::float32, {1, 1875, kLogits});
  w.output("ctc_logits",
           w.op("reshape", {{"x", encoded}, {"shape", MilWriter::ints({1875, kLogits})}}));
  w.write(dir.path() / "Decoder.mlmodelc");
  EXPECT_THROW(ParakeetZhCTC(dir.path()).transcribe(std::vector<float>(kRow, 0.0f), 0),
               parlune::EngineError);
}
