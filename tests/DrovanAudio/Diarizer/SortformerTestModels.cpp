/*
 * Builds small models op by op with a MilWriter and writes them to a folder, for tests that need
 * diarizer output they can predict. The streaming and whole-file writers share a path: toneLevels
 * reduces mel frames to two levels per 8-frame step, and a prediction helper expands those to four
 * slots. The streaming model also returns the levels inside its embeddings, so a caller can feed
 * them back as cache or FIFO content. The echo writer skips the tone logic and passes mel values
 * straight through.
 */
#include "SortformerTestModels.h"

#include <vector>

#include "ToneDiarizerModels.h"
#include "mlmodel/MilWriter.h"

namespace sortformertest {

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

constexpr std::int64_t kSlots = 4;

Var probabilities(MilWriter& w, const Var& levels, std::int64_t frames) {
  return tonediarizer::probabilities(w, levels, frames, kSlots);
}

}  // namespace

void writeStreamingModel(const std::filesystem::path& folder,
                         const StreamingModelOptions& options) {
  const std::int64_t cacheLen = options.spkcacheLen;
  const std::int64_t fifoLen = options.fifoLen;
  const std::int64_t melFrames = options.chunkMelFrames;
  const std::int64_t chunkFrames = melFrames / 8;
  // The defaults give 188 + 40 + 112 / 8 = 242 prediction rows. The division drops a remainder, so
  // chunkMelFrames should be a multiple of 8.
  const std::int64_t total = cacheLen + fifoLen + chunkFrames;

  MilWriter w;
  const auto in = tonediarizer::streamingInputs(w, melFrames, cacheLen, fifoLen);
  auto levels = tonediarizer::toneLevels(w, in.chunk, melFrames, in.chunkLengths);
  auto gathered =
      tonediarizer::packedPredictions(w, in, levels, cacheLen, fifoLen, chunkFrames, kSlots);
  auto predictions = reshape(w, gathered, {1, total, kSlots});

  // ceil(mel frames / 8) model frames.
  auto melLength = cast(w, in.chunkLengths, DataType::float32);
  // Adding 7 before the division turns floor into a ceiling: 105 mel frames give 112 / 8 = 14,
  // while 104 give 13.875, floored to 13.
  auto frames =
      w.op("floor", {{"x", scalar(w, "real_div", scalar(w, "add", melLength, 7.0), 8.0)}});
  // Added after the rounding, so the reported length can exceed the chunkFrames rows of embeddings
  // that are really returned.
  frames = scalar(w, "add", frames, double(options.extraReportedFrames));
  auto lengths = cast(w, frames, DataType::int32);

  // Zeros widen the two level columns to kDims. The levels stay at positions 0 and 1, where cache
  // and FIFO frames are scored from.
  auto padding =
      w.constant(std::vector<float>(static_cast<std::size_t>(chunkFrames * (kDims - 2)), 0.0f),
                 {chunkFrames, kDims - 2});
  auto embeddings = reshape(w, concat(w, {levels, padding}, 1), {1, chunkFrames, kDims});

  const std::string suffix = options.fallbackNames ? "" : "_out";
  w.output("speaker_preds" + suffix, predictions, std::vector<std::int64_t>{1, total, kSlots});
  w.output("chunk_pre_encoder_lengths" + suffix, lengths, std::vector<std::int64_t>{1});
  // The float16 variant keeps the "_out" name even when fallbackNames is set; the suffix then
  // affects just the other two outputs.
  if (options.float16Embeddings) {
    w.output("chunk_pre_encoder_embs_out", cast(w, embeddings, DataType::float16),
             std::vector<std::int64_t>{1, chunkFrames, kDims});
  } else {
    w.output("chunk_pre_encoder_embs" + suffix, embeddings,
             std::vector<std::int64_t>{1, chunkFrames, kDims});
  }
  for (const auto& [key, value] : options.metadata) w.userMetadata(key, value);
  w.write(folder);
}

void writeWholeFileModel(const std::filesystem::path& folder, bool swapShortWindows) {
  constexpr std::int64_t kWindow = 3072;
  MilWriter w;
  auto mel = w.input("mel", DataType::float32, {1, kBands, kWindow});
  auto melLength = w.input("mel_length", DataType::int32, {1});
  auto timeMajor = w.op("transpose", {{"x", mel}, {"perm", MilWriter::ints({0, 2, 1})}});
  auto levels = tonediarizer::toneLevels(w, timeMajor, kWindow, melLength);  // [384, 2]
  auto normal = probabilities(w, levels, kWindow / 8);
  Var out = normal;
  if (swapShortWindows) {
    // Column 1 is placed before column 0, so the second tone lands in slot 0 and the first in slot
    // 1.
    auto swappedLevels = concat(
        w, {slice(w, levels, {0, 1}, {kWindow / 8, 2}), slice(w, levels, {0, 0}, {kWindow / 8, 1})},
        1);
    auto swapped = probabilities(w, swappedLevels, kWindow / 8);
    // The comparison is strict: a mel_length of 3072 keeps the normal order, and 3071 already
    // selects the swapped one.
    auto isShort =
        w.op("less",
             {{"x", cast(w, melLength, DataType::float32)}, {"y", MilWriter::f(double(kWindow))}},
             Out{DataType::boolean, {}});
    out = w.op("select", {{"cond", isShort}, {"a", swapped}, {"b", normal}});
  }
  w.output("speaker_preds", reshape(w, out, {1, kWindow / 8, kSlots}),
           std::vector<std::int64_t>{1, kWindow / 8, kSlots});
  w.write(folder);
}

void writeWholeFileEcho(const std::filesystem::path& folder, bool withPredictions,
                        std::int64_t outputFrames) {
  constexpr std::int64_t kWindow = 3072;
  MilWriter w;
  auto mel = w.input("mel", DataType::float32, {1, kBands, kWindow});
  // Declared so that callers can pass the same inputs as to writeWholeFileModel; no op here reads
  // it.
  w.input("mel_length", DataType::int32, {1});
  // With 384 output frames the end is 3072 and the stride picks mel frames 0, 8, up to 3064. More
  // than 384 would ask for frames beyond the window.
  auto picked = w.op("slice_by_index", {{"x", mel},
                                        {"begin", MilWriter::ints({0, 0, 0})},
                                        {"end", MilWriter::ints({1, kSlots, outputFrames * 8})},
                                        {"stride", MilWriter::ints({1, 1, 8})}});
  auto frames = w.op("transpose", {{"x", picked}, {"perm", MilWriter::ints({0, 2, 1})}});
  w.output(withPredictions ? "speaker_preds" : "speaker_probs", frames,
           std::vector<std::int64_t>{1, outputFrames, kSlots});
  w.write(folder);
}

}  // namespace sortformertest
