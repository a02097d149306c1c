#include "Nemotron3TestModels.h"

#include <string>

#include "mlmodel/MilWriter.h"

namespace nemotron3test {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

namespace {

constexpr std::int64_t kBands = 128;
constexpr std::int64_t kDims = 512;
constexpr std::int64_t kSlots = 8;

Var slice(MilWriter& w, const Var& x, std::vector<std::int64_t> begin,
          std::vector<std::int64_t> end) {
  return w.op("slice_by_index",
              {{"x", x}, {"begin", MilWriter::ints(begin)}, {"end", MilWriter::ints(end)}});
}
Var reshape(MilWriter& w, const Var& x, std::vector<std::int64_t> shape) {
  return w.op("reshape", {{"x", x}, {"shape", MilWriter::ints(shape)}});
}
Var concat(MilWriter& w, const std::vector<Var>& parts, std::int64_t axis) {
  return w.op("concat", {{"values", MilWriter::list(parts)}, {"axis", MilWriter::i(axis)}});
}
Var cast(MilWriter& w, const Var& x, const char* type, DataType declared) {
  return w.op("cast", {{"x", x}, {"dtype", MilWriter::s(type)}}, Out{declared, {}});
}
Var scalar(MilWriter& w, const char* op, const Var& x, double y) {
  return w.op(op, {{"x", x}, {"y", MilWriter::f(y)}});
}
Var zeros(MilWriter& w, std::int64_t rows, std::int64_t cols, float value = 0.0f) {
  return w.constant(std::vector<float>(static_cast<std::size_t>(rows * cols), value), {rows, cols});
}

// [frames, 2] levels → [frames, 8] probabilities: the two tones, then six silent slots.
Var probabilities(MilWriter& w, const Var& levels, std::int64_t frames) {
  auto logits = scalar(w, "mul", scalar(w, "add", levels, 5.0), 2.0);
  return w.op("sigmoid", {{"x", concat(w, {logits, zeros(w, frames, kSlots - 2, -20.0f)}, 1)}});
}

// [frames, 8] → [frames · 8, 8]: each frame repeated for its eight 10 ms frames.
Var highRes(MilWriter& w, const Var& preds, std::int64_t frames) {
  auto tiled = w.op("tile", {{"x", reshape(w, preds, {frames, 1, kSlots})},
                             {"reps", MilWriter::ints({1, 8, 1})}});
  return reshape(w, tiled, {frames * 8, kSlots});
}

// Chunk mel frames [1, melFrames, 128] → per encoder frame the loudest band near each tone
// [melFrames / 8, 2]; frames past `length` count as silence (-16).
Var toneLevels(MilWriter& w, const Var& mel, std::int64_t melFrames, const Var& length) {
  auto loudest = [&](std::int64_t from, std::int64_t to) {
    return w.op("reduce_max", {{"x", slice(w, mel, {0, 0, from}, {1, melFrames, to})},
                               {"axes", MilWriter::ints({2})},
                               {"keep_dims", MilWriter::b(true)}});
  };
  auto both = concat(w, {loudest(8, 31), loudest(55, 91)}, 2);
  std::vector<float> positions(static_cast<std::size_t>(melFrames));
  for (std::int64_t i = 0; i < melFrames; ++i) positions[static_cast<std::size_t>(i)] = float(i);
  auto valid = w.op("less",
                    {{"x", w.constant(positions, {melFrames})},
                     {"y", cast(w, length, "fp32", DataType::float32)}},
                    Out{DataType::boolean, {}});
  auto mask = reshape(w, cast(w, valid, "fp32", DataType::float32), {1, melFrames, 1});
  both = w.op("add", {{"x", w.op("mul", {{"x", both}, {"y", mask}})},
                      {"y", scalar(w, "mul", scalar(w, "sub", mask, 1.0), 16.0)}});
  return w.op("reduce_mean", {{"x", reshape(w, both, {melFrames / 8, 8, 2})},
                              {"axes", MilWriter::ints({1})},
                              {"keep_dims", MilWriter::b(false)}});
}

void output(MilWriter& w, const std::string& name, Var value, std::vector<std::int64_t> shape,
            const FullGraphOptions& options) {
  if (options.unbatchedOutputs) shape.erase(shape.begin());
  value = reshape(w, value, shape);
  if (options.float16Outputs) value = cast(w, value, "fp16", DataType::float16);
  w.output(name, value, shape);
}

}  // namespace

void writeFullGraphModel(const std::filesystem::path& folder, const FullGraphOptions& options) {
  const std::int64_t E = options.chunkEncFrames;
  const std::int64_t melFrames = E * 8;
  const std::int64_t cacheLen = options.spkcacheLen;
  const std::int64_t fifoLen = options.fifoLen;
  const std::int64_t total = cacheLen + fifoLen + E;

  MilWriter w;
  auto chunk = w.input("chunk", DataType::float32, {1, melFrames, kBands});
  auto chunkLengths = w.input("chunk_lengths", DataType::int32, {1});
  auto spkcache = w.input("spkcache", DataType::float32, {1, cacheLen, kDims});
  auto spkcacheLengths = w.input("spkcache_lengths", DataType::int32, {1});
  auto fifo = w.input("fifo", DataType::float32, {1, fifoLen, kDims});
  auto fifoLengths = w.input("fifo_lengths", DataType::int32, {1});

  auto levels = toneLevels(w, chunk, melFrames, chunkLengths);  // [E, 2]
  auto stored = [&](const Var& embeddings, std::int64_t frames) {
    return probabilities(
        w, reshape(w, slice(w, embeddings, {0, 0, 0}, {1, frames, 2}), {frames, 2}), frames);
  };
  auto all = concat(
      w, {stored(spkcache, cacheLen), stored(fifo, fifoLen), probabilities(w, levels, E)}, 0);

  // Packed frame j: cache frame j below S, FIFO frame j − S below S + F, chunk frame
  // j − S − F after.
  std::vector<float> positions(static_cast<std::size_t>(total));
  for (std::int64_t j = 0; j < total; ++j) positions[static_cast<std::size_t>(j)] = float(j);
  auto r = w.constant(positions, {total});
  auto cached = cast(w, spkcacheLengths, "fp32", DataType::float32);
  auto queued =
      w.op("add", {{"x", cached}, {"y", cast(w, fifoLengths, "fp32", DataType::float32)}});
  auto inCache = w.op("less", {{"x", r}, {"y", cached}}, Out{DataType::boolean, {}});
  auto inFifo = w.op("less", {{"x", r}, {"y", queued}}, Out{DataType::boolean, {}});
  auto fromFifo = scalar(w, "add", w.op("sub", {{"x", r}, {"y", cached}}), double(cacheLen));
  auto fromChunk =
      scalar(w, "add", w.op("sub", {{"x", r}, {"y", queued}}), double(cacheLen + fifoLen));
  auto index = w.op("select",
                    {{"cond", inCache},
                     {"a", r},
                     {"b", w.op("select", {{"cond", inFifo}, {"a", fromFifo}, {"b", fromChunk}})}});
  index = scalar(w, "minimum", scalar(w, "maximum", index, 0.0), double(total - 1));
  auto preds = w.op("gather", {{"x", all},
                               {"indices", cast(w, index, "int32", DataType::int32)},
                               {"axis", MilWriter::i(0)}});
  auto embeddings = concat(w, {levels, zeros(w, E, kDims - 2)}, 1);
  const std::int64_t kept = options.predictionFrames.value_or(total);
  if (kept != total) preds = slice(w, preds, {0, 0}, {kept, kSlots});

  output(w, "speaker_preds", preds, {1, kept, kSlots}, options);
  output(w, "speaker_preds_10ms", highRes(w, preds, kept), {1, kept * 8, kSlots}, options);
  output(w, "chunk_pre_encode_embs", embeddings, {1, E, kDims}, options);
  w.write(folder);
}

void writeSplitGraphModel(const std::filesystem::path& folder, std::int64_t packedFrames) {
  const std::int64_t P = packedFrames;
  MilWriter w;
  auto packed = w.input("packed", DataType::float32, {1, P, kDims});
  auto bias = w.input("attn_bias", DataType::float32, {1, 1, 1, P});
  auto mask = reshape(w, w.input("output_mask", DataType::float32, {1, P, 1}), {P, 1});
  auto levels = reshape(w, slice(w, packed, {0, 0, 0}, {1, P, 2}), {P, 2});
  auto tones = w.op("mul", {{"x", probabilities(w, levels, P)}, {"y", mask}});
  auto padding = scalar(w, "mul", scalar(w, "sub", mask, 1.0), -1.0);
  auto masked = scalar(w, "real_div", reshape(w, bias, {P, 1}), -30000.0);
  auto preds = concat(w, {slice(w, tones, {0, 0}, {P, 6}), padding, masked}, 1);
  w.output("speaker_preds", reshape(w, preds, {1, P, kSlots}),
           std::vector<std::int64_t>{1, P, kSlots});
  w.output("speaker_preds_10ms", reshape(w, highRes(w, preds, P), {1, P * 8, kSlots}),
           std::vector<std::int64_t>{1, P * 8, kSlots});
  w.write(folder);
}

std::vector<float> projection(std::int64_t bandA, std::int64_t bandB) {
  std::vector<float> matrix(static_cast<std::size_t>(1024 * kDims), 0.0f);
  for (std::int64_t frame = 0; frame < 8; ++frame) {
    matrix[static_cast<std::size_t>((frame * kBands + bandA) * kDims + 0)] = 0.125f;
    matrix[static_cast<std::size_t>((frame * kBands + bandB) * kDims + 1)] = 0.125f;
  }
  return matrix;
}

}  // namespace nemotron3test
