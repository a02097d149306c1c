#include "SortformerTestModels.h"

#include <vector>

#include "mlmodel/MilWriter.h"

namespace sortformertest {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

namespace {

constexpr std::int64_t kBands = 128;
constexpr std::int64_t kDims = 512;
constexpr std::int64_t kSlots = 4;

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

// [frames, 2] band levels → [frames, 4] probabilities: the two tones, then two silent slots.
Var probabilities(MilWriter& w, const Var& levels, std::int64_t frames) {
  auto logits = scalar(w, "mul", scalar(w, "add", levels, 5.0), 2.0);
  auto silent =
      w.constant(std::vector<float>(static_cast<std::size_t>(frames * 2), -20.0f), {frames, 2});
  return w.op("sigmoid", {{"x", concat(w, {logits, silent}, 1)}});
}

// Chunk mel frames [1, melFrames, 128] → per model frame the loudest band near each tone
// [melFrames / 8, 2]. Frames past `length` (int32 [1]) count as silence (-16), as a model
// masks its zero padding.
Var toneLevels(MilWriter& w, const Var& mel, std::int64_t melFrames, const Var& length) {
  auto loudest = [&](std::int64_t from, std::int64_t to) {
    return w.op("reduce_max", {{"x", slice(w, mel, {0, 0, from}, {1, melFrames, to})},
                               {"axes", MilWriter::ints({2})},
                               {"keep_dims", MilWriter::b(true)}});
  };
  auto both = concat(w, {loudest(8, 31), loudest(55, 91)}, 2);  // [1, melFrames, 2]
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

}  // namespace

void writeStreamingModel(const std::filesystem::path& folder,
                         const StreamingModelOptions& options) {
  const std::int64_t cacheLen = options.spkcacheLen;
  const std::int64_t fifoLen = options.fifoLen;
  const std::int64_t melFrames = options.chunkMelFrames;
  const std::int64_t chunkFrames = melFrames / 8;
  const std::int64_t total = cacheLen + fifoLen + chunkFrames;

  MilWriter w;
  auto chunk = w.input("chunk", DataType::float32, {1, melFrames, kBands});
  auto chunkLengths = w.input("chunk_lengths", DataType::int32, {1});
  auto spkcache = w.input("spkcache", DataType::float32, {1, cacheLen, kDims});
  auto spkcacheLengths = w.input("spkcache_lengths", DataType::int32, {1});
  auto fifo = w.input("fifo", DataType::float32, {1, fifoLen, kDims});
  auto fifoLengths = w.input("fifo_lengths", DataType::int32, {1});

  auto levels = toneLevels(w, chunk, melFrames, chunkLengths);  // [chunkFrames, 2]
  auto stored = [&](const Var& embeddings, std::int64_t frames) {
    return probabilities(
        w, reshape(w, slice(w, embeddings, {0, 0, 0}, {1, frames, 2}), {frames, 2}), frames);
  };
  auto all = concat(
      w, {stored(spkcache, cacheLen), stored(fifo, fifoLen), probabilities(w, levels, chunkFrames)},
      0);  // [total, 4]

  // Output frame j: cache frame j below S, FIFO frame j − S below S + F, chunk frame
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
  auto gathered = w.op("gather", {{"x", all},
                                  {"indices", cast(w, index, "int32", DataType::int32)},
                                  {"axis", MilWriter::i(0)}});
  auto predictions = reshape(w, gathered, {1, total, kSlots});

  // ceil(mel frames / 8) model frames.
  auto melLength = cast(w, chunkLengths, "fp32", DataType::float32);
  auto frames =
      w.op("floor", {{"x", scalar(w, "real_div", scalar(w, "add", melLength, 7.0), 8.0)}});
  frames = scalar(w, "add", frames, double(options.extraReportedFrames));
  auto lengths = cast(w, frames, "int32", DataType::int32);

  auto padding =
      w.constant(std::vector<float>(static_cast<std::size_t>(chunkFrames * (kDims - 2)), 0.0f),
                 {chunkFrames, kDims - 2});
  auto embeddings = reshape(w, concat(w, {levels, padding}, 1), {1, chunkFrames, kDims});

  const std::string suffix = options.fallbackNames ? "" : "_out";
  w.output("speaker_preds" + suffix, predictions, std::vector<std::int64_t>{1, total, kSlots});
  w.output("chunk_pre_encoder_lengths" + suffix, lengths, std::vector<std::int64_t>{1});
  if (options.float16Embeddings) {
    w.output("chunk_pre_encoder_embs_out", cast(w, embeddings, "fp16", DataType::float16),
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
  auto levels = toneLevels(w, timeMajor, kWindow, melLength);  // [384, 2]
  auto normal = probabilities(w, levels, kWindow / 8);
  Var out = normal;
  if (swapShortWindows) {
    auto swappedLevels = concat(
        w, {slice(w, levels, {0, 1}, {kWindow / 8, 2}), slice(w, levels, {0, 0}, {kWindow / 8, 1})},
        1);
    auto swapped = probabilities(w, swappedLevels, kWindow / 8);
    auto isShort = w.op("less",
                        {{"x", cast(w, melLength, "fp32", DataType::float32)},
                         {"y", MilWriter::f(double(kWindow))}},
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
  w.input("mel_length", DataType::int32, {1});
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
