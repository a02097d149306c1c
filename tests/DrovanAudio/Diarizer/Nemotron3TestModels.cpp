/*
 * Builds small diarization graphs with MilWriter whose scores tests can predict from tones. The
 * full graph measures tone levels in a mel chunk and scores them with the cache and FIFO rows; the
 * split graph takes rows already packed and exposes its mask and bias as slots. Both pass their 80
 * ms scores through highRes before the model is written. The projection matrix supplies the split
 * graph's rows with the two levels it scores.
 */
#include "Nemotron3TestModels.h"

#include <string>

#include "ToneDiarizerModels.h"
#include "mlmodel/MilWriter.h"

namespace nemotron3test {

using mlmodel::cast;
using mlmodel::concat;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::reshape;
using mlmodel::slice;
using mlmodel::Var;

using tonediarizer::kBands;
using tonediarizer::kDims;
using tonediarizer::scalar;

namespace {

constexpr std::int64_t kSlots = 8;

Var zeros(MilWriter& w, std::int64_t rows, std::int64_t cols, float value = 0.0f) {
  return w.constant(std::vector<float>(static_cast<std::size_t>(rows * cols), value), {rows, cols});
}

// [frames, 2] levels → [frames, 8] probabilities: the two tones, then six silent slots.
Var probabilities(MilWriter& w, const Var& levels, std::int64_t frames) {
  return tonediarizer::probabilities(w, levels, frames, kSlots);
}

// [frames, 8] → [frames · 8, 8]: each frame repeated for its eight 10 ms frames.
Var highRes(MilWriter& w, const Var& preds, std::int64_t frames) {
  // The extra axis of length 1 makes the tile repeat rows in place: frames a, b become a eight
  // times, then b eight times. Tiling [frames, 8] directly would give a, b, a, b and break the
  // time order.
  auto tiled = w.op("tile", {{"x", reshape(w, preds, {frames, 1, kSlots})},
                             {"reps", MilWriter::ints({1, 8, 1})}});
  return reshape(w, tiled, {frames * 8, kSlots});
}

void output(MilWriter& w, const std::string& name, Var value, std::vector<std::int64_t> shape,
            const FullGraphOptions& options) {
  // Only the leading 1 goes, so the element count still fits the reshape: [1, 317, 8] becomes
  // [317, 8].
  if (options.unbatchedOutputs) shape.erase(shape.begin());
  value = reshape(w, value, shape);
  if (options.float16Outputs) value = cast(w, value, DataType::float16);
  w.output(name, value, shape);
}

}  // namespace

void writeFullGraphModel(const std::filesystem::path& folder, const FullGraphOptions& options) {
  const std::int64_t E = options.chunkEncFrames;
  const std::int64_t melFrames = E * 8;
  const std::int64_t cacheLen = options.spkcacheLen;
  const std::int64_t fifoLen = options.fifoLen;
  // With the defaults this is 264 + 40 + 13 = 317 packed frames, hence 2536 frames of 10 ms.
  const std::int64_t total = cacheLen + fifoLen + E;

  MilWriter w;
  const auto in = tonediarizer::streamingInputs(w, melFrames, cacheLen, fifoLen);
  auto levels = tonediarizer::toneLevels(w, in.chunk, melFrames, in.chunkLengths);  // [E, 2]
  auto preds = tonediarizer::packedPredictions(w, in, levels, cacheLen, fifoLen, E, kSlots);
  // The levels sit in columns 0 and 1, where cache and FIFO rows are scored from, so a chunk's
  // embeddings fed back later keep their scores.
  auto embeddings = concat(w, {levels, zeros(w, E, kDims - 2)}, 1);
  const std::int64_t kept = options.predictionFrames.value_or(total);
  // Shortens both prediction outputs from the end; the embeddings keep all E rows.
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
  // (mask − 1) · −1 turns 1 into 0 and 0 into 1.
  auto padding = scalar(w, "mul", scalar(w, "sub", mask, 1.0), -1.0);
  auto masked = scalar(w, "real_div", reshape(w, bias, {P, 1}), -30000.0);
  // Six tone slots plus these two columns make the eight; the slots they replace are silent.
  auto preds = concat(w, {slice(w, tones, {0, 0}, {P, 6}), padding, masked}, 1);
  w.output("speaker_preds", reshape(w, preds, {1, P, kSlots}),
           std::vector<std::int64_t>{1, P, kSlots});
  w.output("speaker_preds_10ms", reshape(w, highRes(w, preds, P), {1, P * 8, kSlots}),
           std::vector<std::int64_t>{1, P * 8, kSlots});
  w.write(folder);
}

// Rows run by mel frame, then band: band 10 of frame 2 is row 2 · 128 + 10 = 266. Eight weights of
// 0.125 sum to 1, which makes the product a mean. Bands must stay below kBands, or the weight
// lands in the next frame's rows or past the end.
std::vector<float> projection(std::int64_t bandA, std::int64_t bandB) {
  std::vector<float> matrix(static_cast<std::size_t>(1024 * kDims), 0.0f);
  for (std::int64_t frame = 0; frame < 8; ++frame) {
    matrix[static_cast<std::size_t>((frame * kBands + bandA) * kDims + 0)] = 0.125f;
    matrix[static_cast<std::size_t>((frame * kBands + bandB) * kDims + 1)] = 0.125f;
  }
  return matrix;
}

}  // namespace nemotron3test
