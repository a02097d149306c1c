/*
 * Writes a folder of four small Core ML models and a vocabulary file whose greedy decoding follows
 * a fixed successor table. The decoder turns each token id into a one-hot row of width kHidden,
 * and the projection multiplies such a row by the table, so the logits point at the token's
 * successor. The audio reaches the encoder's output, but no decoder operation reads that output.
 * Each model is built by its own function through a MilWriter, and writeCanaryFolder puts them
 * under the expected names.
 */
#include "asrmodels/TinyCanaryModels.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "mil/CompiledFunction.h"
#include "mlmodel/MilWriter.h"

namespace test_support::asrmodels {

namespace {
// Every prediction of the tests that write these models also runs with rewrites off, and
// fails when the two disagree.
const bool rewritesChecked = (coreml::mil::setRewritesChecked(true), true);
}  // namespace
namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;

constexpr std::int64_t kSamples = 240000;
// Shared by the encoder states, the decoder rows and the projection input, so it must stay the
// same in the three models. It also bounds the token ids that a one-hot row can tell apart: 0 to
// 1023.
constexpr std::int64_t kHidden = 1024;

Var typed(MilWriter& w, const std::string& op, const mlmodel::Args& args, Shape shape,
          DataType type = DataType::float32) {
  return w.op(op, args, Out{type, std::move(shape)});
}

Var sliceBySize(MilWriter& w, const Var& x, Shape begin, Shape size,
                DataType type = DataType::float32) {
  return typed(w, "slice_by_size",
               {{"x", x}, {"begin", MilWriter::ints(begin)}, {"size", MilWriter::ints(size)}}, size,
               type);
}

// The arithmetic stays in float32 and only the finished value is cast, so the models compute the
// same way in both precisions.
void emit(MilWriter& w, const std::string& name, const Var& value, bool float16) {
  if (!float16) {
    w.output(name, value);
    return;
  }
  w.output(name, typed(w, "cast", {{"x", value}, {"dtype", MilWriter::s("fp16")}}, value.shape,
                       DataType::float16));
}

// "processed" [1, 2, 4]: the first eight samples; "processed_length": the sample count.
void writePreprocessor(const std::filesystem::path& path) {
  MilWriter w;
  auto signal = w.input("audio_signal", DataType::float32, {1, kSamples});
  auto length = w.input("audio_length", DataType::int32, {1});
  auto head = sliceBySize(w, signal, {0, 0}, {1, 8});
  w.output("processed",
           typed(w, "reshape", {{"x", head}, {"shape", MilWriter::ints({1, 2, 4})}}, {1, 2, 4}));
  w.output("processed_length", length);
  w.write(path);
}

// "encoder" [1, 1024, frames], every element the mean of the features; "encoder_length":
// the features length.
void writeEncoder(const std::filesystem::path& path, const CanaryModelOptions& options) {
  MilWriter w;
  auto features = w.input("features", DataType::float32, {1, 2, 4});
  auto length = w.input("features_length", DataType::int32, {1});
  auto mean =
      typed(w, "reduce_mean",
            {{"x", features}, {"axes", MilWriter::ints({1, 2})}, {"keep_dims", MilWriter::b(true)}},
            {1, 1, 1});
  // An encoderFrames other than 188 changes this output alone; the decoder still declares 188
  // frames for its encoder inputs.
  auto states = typed(w, "tile",
                      {{"x", mean}, {"reps", MilWriter::ints({1, kHidden, options.encoderFrames})}},
                      {1, kHidden, options.encoderFrames});
  emit(w, "encoder", states, options.float16);
  w.output("encoder_length", length);
  w.write(path);
}

void writeDecoder(const std::filesystem::path& path, const CanaryModelOptions& options) {
  MilWriter w;
  const std::int64_t length = options.decoderLength;
  auto ids = w.input("input_ids", DataType::int32, {1, length});
  auto mask = w.input("decoder_mask", DataType::float32, {1, length});
  // Declared so that the model accepts the encoder's result, but no operation reads these two
  // inputs.
  w.input("encoder_embeddings", DataType::float32, {1, 188, kHidden});
  w.input("encoder_mask", DataType::float32, {1, 188});
  auto clipped = typed(w, "minimum", {{"x", ids}, {"y", MilWriter::i(kHidden - 1)}}, {1, length},
                       DataType::int32);
  auto oneHot = typed(w, "one_hot",
                      {{"indices", clipped},
                       {"one_hot_vector_size", MilWriter::i(kHidden)},
                       {"axis", MilWriter::i(-1)},
                       {"on_value", MilWriter::f(1.0)},
                       {"off_value", MilWriter::f(0.0)}},
                      {1, length, kHidden});
  // [1, length] becomes [1, length, 1] so that one mask value scales a whole row; a 0 blanks that
  // position.
  auto column =
      typed(w, "expand_dims", {{"x", mask}, {"axes", MilWriter::ints({-1})}}, {1, length, 1});
  auto rows = typed(w, "mul", {{"x", oneHot}, {"y", column}}, {1, length, kHidden});
  if (options.decoderRows)
    rows = sliceBySize(w, rows, {0, 0, 0}, {1, *options.decoderRows, kHidden});
  emit(w, "decoder", rows, options.float16);
  w.write(path);
}

void writeProjection(const std::filesystem::path& path, const CanaryModelOptions& options) {
  const std::int64_t v = options.vocabulary;
  std::vector<float> table(static_cast<std::size_t>(v * v), 0.0f);
  // Row from, column to: with a vocabulary of 64, the entry 5 to 9 sets element 5 * 64 + 9 = 329.
  // Both ids must lie in 0 to 63, since the index is not checked and column 64 would be the next
  // row's first.
  for (const auto& [from, to] : options.next) table[static_cast<std::size_t>(from * v + to)] = 1.0f;
  MilWriter w;
  auto hidden = w.input("hidden", DataType::float32, {1, kHidden});
  // Keeps the columns that have a table row, so the vocabulary can be at most kHidden. A one-hot
  // column at or above the vocabulary is cut off and leaves zero logits.
  auto head = sliceBySize(w, hidden, {0, 0}, {1, v});
  auto logits = typed(w, "matmul",
                      {{"x", head},
                       {"y", w.constant(table, {v, v})},
                       {"transpose_x", MilWriter::b(false)},
                       {"transpose_y", MilWriter::b(false)}},
                      {1, v});
  emit(w, "logits", logits, options.float16);
  w.write(path);
}

}  // namespace

void writeCanaryFolder(const std::filesystem::path& folder, const CanaryModelOptions& options,
                       const std::string& precisionSuffix) {
  std::filesystem::create_directories(folder);
  writePreprocessor(folder / "Preprocessor.mlmodelc");
  writeEncoder(folder / ("Encoder" + precisionSuffix + ".mlmodelc"), options);
  writeDecoder(folder / ("Decoder" + precisionSuffix + ".mlmodelc"), options);
  writeProjection(folder / "Projection.mlmodelc", options);
  // Starting from an object makes an empty piece list write {} rather than null.
  nlohmann::json vocab = nlohmann::json::object();
  for (const auto& [id, piece] : options.pieces) vocab[std::to_string(id)] = piece;
  std::ofstream(folder / "vocab.json", std::ios::binary) << vocab.dump();
}

}  // namespace test_support::asrmodels
