/*
 * Builds model graphs that turn mel frames and stored embeddings into speaker probabilities by
 * fixed arithmetic, without learned weights. Streaming models declare their inputs with
 * streamingInputs, reduce the chunk to two levels per frame with toneLevels, and pass both to
 * packedPredictions, which adds the levels kept in the cache and FIFO. The C++ integers are fixed
 * when the graph is built, while lengths are tensors known only at run time. Masking and packing
 * therefore use comparisons, select and gather instead of C++ branches.
 */
#include "ToneDiarizerModels.h"

#include <vector>

namespace tonediarizer {

using mlmodel::cast;
using mlmodel::concat;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::reshape;
using mlmodel::slice;
using mlmodel::Var;

Var scalar(MilWriter& w, const char* op, const Var& x, double y) {
  return w.op(op, {{"x", x}, {"y", MilWriter::f(y)}});
}

Var probabilities(MilWriter& w, const Var& levels, std::int64_t frames, std::int64_t slots) {
  // A level of −5 gives logit 0 and probability 0.5; a level of −16 gives −22, which is
  // practically 0. The silent columns get −20 for the same effect. slots must not be below 2,
  // since slots − 2 is their width.
  auto logits = scalar(w, "mul", scalar(w, "add", levels, 5.0), 2.0);
  auto silent =
      w.constant(std::vector<float>(static_cast<std::size_t>(frames * (slots - 2)), -20.0f),
                 {frames, slots - 2});
  return w.op("sigmoid", {{"x", concat(w, {logits, silent}, 1)}});
}

Var toneLevels(MilWriter& w, const Var& mel, std::int64_t melFrames, const Var& length) {
  // The end band is exclusive, so the two calls cover bands 8–30 and 55–90. Keeping the reduced
  // axis leaves something to join the two results on.
  auto loudest = [&](std::int64_t from, std::int64_t to) {
    return w.op("reduce_max", {{"x", slice(w, mel, {0, 0, from}, {1, melFrames, to})},
                               {"axes", MilWriter::ints({2})},
                               {"keep_dims", MilWriter::b(true)}});
  };
  auto both = concat(w, {loudest(8, 31), loudest(55, 91)}, 2);  // [1, melFrames, 2]
  // The length is not known while the graph is built, so frame numbers are stored as a constant
  // and compared with it. A length of 3 marks frames 0, 1 and 2 as valid.
  std::vector<float> positions(static_cast<std::size_t>(melFrames));
  for (std::int64_t i = 0; i < melFrames; ++i) positions[static_cast<std::size_t>(i)] = float(i);
  auto valid =
      w.op("less",
           {{"x", w.constant(positions, {melFrames})}, {"y", cast(w, length, DataType::float32)}},
           Out{DataType::boolean, {}});
  auto mask = reshape(w, cast(w, valid, DataType::float32), {1, melFrames, 1});
  // Where the mask is 1 this adds 0 and the level stays. Where it is 0 the level is wiped and (0 −
  // 1) · 16 = −16 takes its place.
  both = w.op("add", {{"x", w.op("mul", {{"x", both}, {"y", mask}})},
                      {"y", scalar(w, "mul", scalar(w, "sub", mask, 1.0), 16.0)}});
  // melFrames must be a multiple of 8 for this reshape. Padding pulls the mean down: four valid
  // frames at level 0 and four padded ones give −8.
  return w.op("reduce_mean", {{"x", reshape(w, both, {melFrames / 8, 8, 2})},
                              {"axes", MilWriter::ints({1})},
                              {"keep_dims", MilWriter::b(false)}});
}

StreamingInputs streamingInputs(MilWriter& w, std::int64_t melFrames, std::int64_t cacheLen,
                                std::int64_t fifoLen) {
  StreamingInputs in;
  in.chunk = w.input("chunk", DataType::float32, {1, melFrames, kBands});
  in.chunkLengths = w.input("chunk_lengths", DataType::int32, {1});
  in.spkcache = w.input("spkcache", DataType::float32, {1, cacheLen, kDims});
  in.spkcacheLengths = w.input("spkcache_lengths", DataType::int32, {1});
  in.fifo = w.input("fifo", DataType::float32, {1, fifoLen, kDims});
  in.fifoLengths = w.input("fifo_lengths", DataType::int32, {1});
  return in;
}

Var packedPredictions(MilWriter& w, const StreamingInputs& in, const Var& chunkLevels,
                      std::int64_t cacheLen, std::int64_t fifoLen, std::int64_t chunkFrames,
                      std::int64_t slots) {
  const std::int64_t total = cacheLen + fifoLen + chunkFrames;
  // Converts the full capacity, including frames beyond the valid length; the gather at the end
  // decides which rows are used.
  auto stored = [&](const Var& embeddings, std::int64_t frames) {
    return probabilities(
        w, reshape(w, slice(w, embeddings, {0, 0, 0}, {1, frames, 2}), {frames, 2}), frames, slots);
  };
  auto all = concat(w,
                    {stored(in.spkcache, cacheLen), stored(in.fifo, fifoLen),
                     probabilities(w, chunkLevels, chunkFrames, slots)},
                    0);  // [total, slots]

  // Packed frame j: cache frame j below S, FIFO frame j − S below S + F, chunk frame
  // j − S − F after.
  std::vector<float> positions(static_cast<std::size_t>(total));
  for (std::int64_t j = 0; j < total; ++j) positions[static_cast<std::size_t>(j)] = float(j);
  auto r = w.constant(positions, {total});
  auto cached = cast(w, in.spkcacheLengths, DataType::float32);
  auto queued = w.op("add", {{"x", cached}, {"y", cast(w, in.fifoLengths, DataType::float32)}});
  auto inCache = w.op("less", {{"x", r}, {"y", cached}}, Out{DataType::boolean, {}});
  auto inFifo = w.op("less", {{"x", r}, {"y", queued}}, Out{DataType::boolean, {}});
  // With cacheLen 4, fifoLen 2, S = 1 and F = 1, position 1 maps to 1 − 1 + 4 = 4, the first FIFO
  // row, and position 2 to 2 − 2 + 6 = 6, the first chunk row.
  auto fromFifo = scalar(w, "add", w.op("sub", {{"x", r}, {"y", cached}}), double(cacheLen));
  auto fromChunk =
      scalar(w, "add", w.op("sub", {{"x", r}, {"y", queued}}), double(cacheLen + fifoLen));
  auto index = w.op("select",
                    {{"cond", inCache},
                     {"a", r},
                     {"b", w.op("select", {{"cond", inFifo}, {"a", fromFifo}, {"b", fromChunk}})}});
  // When the cache or FIFO is not full, the last positions point past the end. The clamp keeps
  // gather in range and makes them repeat the last chunk row, so only the first S + F +
  // chunkFrames rows carry meaning.
  index = scalar(w, "minimum", scalar(w, "maximum", index, 0.0), double(total - 1));
  return w.op(
      "gather",
      {{"x", all}, {"indices", cast(w, index, DataType::int32)}, {"axis", MilWriter::i(0)}});
}

}  // namespace tonediarizer
