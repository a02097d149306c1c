/*
 * Runs one chunk of mel features through the Core ML model together with the speaker cache and
 * FIFO of the streaming state, and returns speaker probabilities at two resolutions plus the
 * chunk's embeddings. The constructor allocates the input and output buffers once, in a block
 * shared by all copies of the object. run() feeds the full graph; runSplit() computes the
 * embeddings itself and packs cache, FIFO and chunk into one sequence. Both hold runMutex from
 * filling the inputs to reading the outputs, go through predict(), and copy results out with
 * readFloats(). The state is only read here; updating it is left to the caller.
 */
#include "Diarizer/Nemotron3/Nemotron3Models.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "Shared/ML/FeatureArrays.h"
#include "accelerate/Blas.h"
#include "accelerate/Half.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using Type = coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kProjectionRows = 1024;  // subsamplingFactor × melFeatures

const AppLogger& logger() {
  static const AppLogger shared("Nemotron3Models");
  return shared;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A platform error's description() is preferred because it holds the full text, prefix included.
std::string describe(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
    return platformError->description();
  }
  return error.what();
}

// The data type the model declares for an output; float16 when it declares none.
Type declaredType(const coreml::MLModel& model, const std::string& name) {
  // The output backings are created with this type so that they match what the model writes.
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  const auto found = outputs.find(name);
  if (found == outputs.end() || !found->second.multiArrayConstraint) return Type::float16;
  return found->second.multiArrayConstraint->dataType;
}

void storeLength(MLMultiArray& array, std::int64_t value, const char* what) {
  // An unchecked cast would wrap: 4294967301 would become 5 and pass for a plausible length.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw Nemotron3Error::invalidState(std::string(what) + " of " + std::to_string(value) +
                                       " does not fit the model's 32-bit length input");
  }
  const auto length = static_cast<std::int32_t>(value);
  array.copyFromInt32(&length);
}

// The named output of a result, else its backing; null when neither exists.
std::shared_ptr<MLMultiArray> outputOrBacking(const coreml::MLFeatureProvider& result,
                                              const std::string& name,
                                              const std::shared_ptr<MLMultiArray>& backing) {
  auto array = ml::arrayFeature(result, name);
  return array ? array : backing;
}

// Reads an output whose frames must be `width` values wide.
std::vector<float> readFrames(const std::shared_ptr<MLMultiArray>& array, const std::string& name,
                              std::int64_t width) {
  if (!array) throw Nemotron3Error::inferenceFailed("Missing " + name + " output");
  // Only the width of a frame is checked, not the number of frames. A wrong width would shift
  // every later value to another speaker or dimension.
  if (array->shape().empty() || array->shape().back() != width) {
    throw Nemotron3Error::inferenceFailed(name + " has shape " + ml::shapeText(array->shape()) +
                                          ", expected " + std::to_string(width) +
                                          " values per frame");
  }
  return Nemotron3Models::readFloats(*array);
}

}  // namespace

// Reached through a shared pointer, so the const methods can still fill the buffers and change the
// prediction options. What they change is seen by every copy of the models.
struct Nemotron3Models::Shared {
  std::shared_ptr<coreml::MLModel> model;
  std::vector<float> silenceEmbedding;
  // Set for the split graph only when the loader supplies it; runSplit refuses to work without it.
  std::optional<std::vector<float>> preEncodeProjection;
  double compilationDuration = 0;
  std::shared_ptr<MLMultiArray> chunkArray, chunkLengthArray, spkcacheArray, spkcacheLengthArray,
      fifoArray, fifoLengthArray;
  // These three stay null unless the configuration uses the split graph.
  std::shared_ptr<MLMultiArray> packedArray, attnBiasArray, outputMaskArray;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
  // embsBacking stays null with the split graph, where runSplit computes the embeddings itself.
  std::shared_ptr<MLMultiArray> predsBacking, hiresBacking, embsBacking;
  coreml::MLPredictionOptions predictionOptions;
  // Held from the first input copy to the last output read: the buffers above belong to one
  // inference at a time, whichever copy of the models runs it.
  std::mutex runMutex;
};

Nemotron3Models::Nemotron3Models(const Nemotron3Config& config,
                                 std::shared_ptr<coreml::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection,
                                 double compilationDuration)
    : shared_(std::make_shared<Shared>()) {
  constexpr std::int64_t n = Nemotron3Config::numSpeakers;
  constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
  // Buffer sizes are fixed from this configuration. run() and runSplit() receive a configuration
  // again, which has to agree with it; runSplit compares the packed length before it writes.
  const std::int64_t E = config.chunkEncFrames();
  const std::int64_t P = config.packedFrames();
  auto& s = *shared_;
  s.model = std::move(model);
  s.silenceEmbedding = std::move(silenceEmbedding);
  s.preEncodeProjection = std::move(preEncodeProjection);
  s.compilationDuration = compilationDuration;
  s.memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();
  auto& memory = *s.memoryOptimizer;
  // Each encoder frame takes subsamplingFactor mel frames, so E = 6 gives room for 48 mel frames
  // of 128 bins.
  s.chunkArray = memory.createAlignedArray(
      {1, E * Nemotron3Config::subsamplingFactor, Nemotron3Config::melFeatures}, Type::float32);
  s.chunkLengthArray = memory.createAlignedArray({1}, Type::int32);
  s.spkcacheArray = memory.createAlignedArray({1, config.spkcacheLen, D}, Type::float32);
  s.spkcacheLengthArray = memory.createAlignedArray({1}, Type::int32);
  s.fifoArray = memory.createAlignedArray({1, config.fifoLen, D}, Type::float32);
  s.fifoLengthArray = memory.createAlignedArray({1}, Type::int32);
  if (config.splitGraph) {
    s.packedArray = memory.createAlignedArray({1, P, D}, Type::float32);
    // runSplit writes the bias and mask by plain index, without strides, so element i has to be
    // frame i in both. The packed array is written through its row stride instead.
    s.attnBiasArray = MLMultiArray::make({1, 1, 1, P}, Type::float32);
    s.outputMaskArray = MLMultiArray::make({1, P, 1}, Type::float32);
  }
  s.predsBacking = MLMultiArray::make({1, P, n}, declaredType(*s.model, "speaker_preds"));
  s.hiresBacking = MLMultiArray::make({1, P * Nemotron3Config::upsampleFactor, n},
                                      declaredType(*s.model, "speaker_preds_10ms"));
  // The options and the Shared fields point to the same arrays: the model can write straight into
  // them, and outputOrBacking can return them.
  s.predictionOptions.outputBackings["speaker_preds"] = s.predsBacking;
  s.predictionOptions.outputBackings["speaker_preds_10ms"] = s.hiresBacking;
  if (!config.splitGraph) {
    s.embsBacking = MLMultiArray::make({1, E, D}, declaredType(*s.model, "chunk_pre_encode_embs"));
    s.predictionOptions.outputBackings["chunk_pre_encode_embs"] = s.embsBacking;
  }
}

const std::shared_ptr<coreml::MLModel>& Nemotron3Models::model() const noexcept {
  return shared_->model;
}
const std::vector<float>& Nemotron3Models::silenceEmbedding() const noexcept {
  return shared_->silenceEmbedding;
}
const std::optional<std::vector<float>>& Nemotron3Models::preEncodeProjection() const noexcept {
  return shared_->preEncodeProjection;
}
double Nemotron3Models::compilationDuration() const noexcept {
  return shared_->compilationDuration;
}
const coreml::MLPredictionOptions& Nemotron3Models::predictionOptions() const noexcept {
  return shared_->predictionOptions;
}

std::shared_ptr<coreml::MLFeatureProvider> Nemotron3Models::predict(
    const coreml::MLFeatureProvider& inputs) const {
  auto& options = shared_->predictionOptions;
  try {
    return shared_->model->prediction(inputs, options);
  } catch (const std::exception& error) {
    // With no backings left to blame, or on a cancellation, a second attempt would not help, so
    // the error goes to the caller unchanged.
    if (options.outputBackings.empty() || platform::isCancellation(error)) throw;
    logger().warning("Output backings rejected (" + describe(error) + "); retrying without them");
    // The backings stay cleared for all later predictions, so a model that rejects them costs one
    // failed attempt and not one per chunk. Both callers hold runMutex, which also guards this
    // change.
    options.outputBackings.clear();
  }
  return shared_->model->prediction(inputs, options);
}

// Serves the full graph, which receives the raw mel chunk and returns the chunk's embeddings as a
// third output beside the two sets of probabilities.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) const {
  auto& s = *shared_;
  const std::lock_guard lock(s.runMutex);
  const auto start = Clock::now();
  s.memoryOptimizer->optimizedCopy(chunk, *s.chunkArray, 0, true);
  s.memoryOptimizer->optimizedCopy(state.spkcache, *s.spkcacheArray, 0, true);
  s.memoryOptimizer->optimizedCopy(state.fifo, *s.fifoArray, 0, true);
  // The arrays have a fixed size, so the three lengths are what tells the model how many frames of
  // each are in use.
  storeLength(*s.chunkLengthArray, chunkLength, "A chunk length");
  storeLength(*s.spkcacheLengthArray, state.spkcacheLength, "A speaker-cache length");
  storeLength(*s.fifoLengthArray, state.fifoLength, "A FIFO length");
  // The keys have to match the model's input names exactly.
  const coreml::MLDictionaryFeatureProvider inputs(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"chunk", s.chunkArray},
          {"chunk_lengths", s.chunkLengthArray},
          {"spkcache", s.spkcacheArray},
          {"spkcache_lengths", s.spkcacheLengthArray},
          {"fifo", s.fifoArray},
          {"fifo_lengths", s.fifoLengthArray}});
  Output out;
  out.inputPrepSeconds = secondsSince(start);

  const auto predictStart = Clock::now();
  const auto result = predict(inputs);
  out.predictSeconds = secondsSince(predictStart);

  const auto readStart = Clock::now();
  // The outputs are copied into vectors while the lock is still held, because the next inference
  // may overwrite the same backings.
  out.predictions = readFrames(outputOrBacking(*result, "speaker_preds", s.predsBacking),
                               "speaker_preds", Nemotron3Config::numSpeakers);
  out.highResPredictions =
      readFrames(outputOrBacking(*result, "speaker_preds_10ms", s.hiresBacking),
                 "speaker_preds_10ms", Nemotron3Config::numSpeakers);
  out.chunkEmbeddings = readFrames(outputOrBacking(*result, "chunk_pre_encode_embs", s.embsBacking),
                                   "chunk_pre_encode_embs", Nemotron3Config::preEncoderDims);
  out.readbackSeconds = secondsSince(readStart);
  const std::int64_t sub = config.subsamplingFactor;
  // Rounds up, so a partly filled last group counts as an encoder frame: 96 mel frames give 12 and
  // 100 give 13.
  out.chunkLength = (chunkLength + sub - 1) / sub;
  return out;
}

Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk,
                                                  std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) const {
  auto& s = *shared_;
  // These are assigned only in the constructor, so they can be tested before the lock is taken.
  if (!s.packedArray || !s.attnBiasArray || !s.outputMaskArray || !s.preEncodeProjection) {
    throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
  }
  const std::lock_guard lock(s.runMutex);
  constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
  constexpr std::int64_t sub = Nemotron3Config::subsamplingFactor;
  const auto start = Clock::now();
  const std::int64_t E = config.chunkEncFrames();
  const std::int64_t N = config.fifoLen + config.spkcacheLen + E;
  const std::int64_t S = state.spkcacheLength;
  const std::int64_t F = state.fifoLength;
  const auto& projection = *s.preEncodeProjection;
  // The copies below trust S, F and N, so each is checked first against the vector or buffer it
  // indexes. A configuration other than the constructor's would otherwise write past the packed
  // array.
  if (N != s.packedArray->shape()[1] || std::int64_t(projection.size()) != kProjectionRows * D ||
      S < 0 || F < 0 || std::int64_t(state.spkcache.size()) < S * D ||
      std::int64_t(state.fifo.size()) < F * D) {
    throw Nemotron3Error::invalidState("the state or configuration does not fit the split graph");
  }

  // The pre-encode projection: E rows of 1024 mel values (8 frames × 128 bins) times the
  // 1024 × D matrix. A short chunk reads as zeros past its end.
  std::vector<float> rows(static_cast<std::size_t>(E * kProjectionRows), 0.0f);
  // A chunk longer than E rows is cut off here, so the copy cannot run past `rows`.
  std::copy_n(chunk.begin(), std::min(chunk.size(), rows.size()), rows.begin());
  std::vector<float> embeddings(static_cast<std::size_t>(E * D), 0.0f);
  if (E > 0) {
    // (E × 1024) times (1024 × D) gives E × D. The final factor of 0 means that the product
    // replaces the contents of `embeddings` and is not added to them.
    accelerate::sgemm(false, false, int(E), int(D), int(kProjectionRows), 1.0f, rows.data(),
                      int(kProjectionRows), projection.data(), int(D), 0.0f, embeddings.data(),
                      int(D));
  }
  // The rounded-up length is returned as it is, while `used` limits it to the E rows that exist
  // for packing.
  const std::int64_t encLength = (chunkLength + sub - 1) / sub;
  const std::int64_t used = std::clamp<std::int64_t>(encLength, 0, E);
  const std::int64_t V = S + F + used;
  // With `used` at most E, this happens only when the cache and FIFO together hold more frames
  // than the configuration allots them.
  if (V > N) {
    throw Nemotron3Error::invalidState("the packed sequence of " + std::to_string(V) +
                                       " frames exceeds the model's " + std::to_string(N));
  }

  // packed: cache frames, FIFO frames, the chunk's valid embeddings, zeros.
  MLMultiArray& packed = *s.packedArray;
  // Rows of an aligned array may lie further apart than D values, so each row is addressed through
  // the stride.
  const std::int64_t rowStride = packed.strides()[1];
  auto* base = static_cast<float*>(packed.dataPointer());
  auto row = [&](std::int64_t r) { return base + r * rowStride; };
  // With S = 3, F = 2, used = 4 and N = 12, the cache fills rows 0 to 2, the FIFO 3 and 4, the
  // chunk 5 to 8, and rows 9 to 11 are zeroed.
  for (std::int64_t r = 0; r < S; ++r) std::copy_n(state.spkcache.begin() + r * D, D, row(r));
  for (std::int64_t r = 0; r < F; ++r) std::copy_n(state.fifo.begin() + r * D, D, row(S + r));
  for (std::int64_t r = 0; r < used; ++r)
    std::copy_n(embeddings.begin() + r * D, D, row(S + F + r));
  // The buffer is reused, so without this the tail would still hold frames of an earlier, longer
  // sequence.
  for (std::int64_t r = V; r < N; ++r) std::fill_n(row(r), D, 0.0f);
  auto* bias = static_cast<float*>(s.attnBiasArray->dataPointer());
  auto* mask = static_cast<float*>(s.outputMaskArray->dataPointer());
  for (std::int64_t i = 0; i < N; ++i) {
    // In the example above, frames 0 to 8 get bias 0 and mask 1, frames 9 to 11 get -30000 and 0.
    // The value is large but still finite in float16, whose lowest is -65504.
    bias[i] = i < V ? 0.0f : -30000.0f;
    mask[i] = i < V ? 1.0f : 0.0f;
  }
  const coreml::MLDictionaryFeatureProvider inputs(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"packed", s.packedArray},
                                                           {"attn_bias", s.attnBiasArray},
                                                           {"output_mask", s.outputMaskArray}});
  Output out;
  out.inputPrepSeconds = secondsSince(start);

  const auto predictStart = Clock::now();
  const auto result = predict(inputs);
  out.predictSeconds = secondsSince(predictStart);

  const auto readStart = Clock::now();
  out.predictions = readFrames(outputOrBacking(*result, "speaker_preds", s.predsBacking),
                               "speaker_preds", Nemotron3Config::numSpeakers);
  out.highResPredictions =
      readFrames(outputOrBacking(*result, "speaker_preds_10ms", s.hiresBacking),
                 "speaker_preds_10ms", Nemotron3Config::numSpeakers);
  out.readbackSeconds = secondsSince(readStart);
  // All E rows are handed over, including those past the chunk's end, so chunkLength has to be
  // used to tell which ones count.
  out.chunkEmbeddings = std::move(embeddings);
  out.chunkLength = encLength;
  return out;
}

// Returns the values in logical order without padding, whatever the array's strides. Float16 and
// float32 arrays laid out in rows are copied in blocks; everything else goes through the slower
// access by element.
std::vector<float> Nemotron3Models::readFloats(const MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::int64_t count = array.count();
  std::vector<float> out(static_cast<std::size_t>(count));
  auto elementByElement = [&] {
    for (std::int64_t i = 0; i < count; ++i) out[i] = float(array.number(i));
  };
  // Block copies need the values of the last dimension to be adjacent; a scalar without strides
  // also takes the slow path.
  if (strides.empty() || strides.back() != 1) {
    elementByElement();
    return out;
  }

  // Rows of cols values, rowStride apart.
  const std::size_t rank = shape.size();
  std::int64_t rows = 1, cols = count, rowStride = count;
  // A shape such as {1, P, 8} is P rows of 8, which may have padding between them. Other shapes
  // qualify only if contiguous, and are then treated as one row of `count` values.
  const bool leadingOnes = rank >= 2 && std::all_of(shape.begin(), shape.end() - 2,
                                                    [](std::int64_t d) { return d == 1; });
  if (leadingOnes) {
    rows = shape[rank - 2];
    cols = shape[rank - 1];
    rowStride = strides[rank - 2];
  } else if (!array.isContiguous()) {
    elementByElement();
    return out;
  }
  if (rows < 1 || cols < 1) return out;
  // The last row has no padding counted after it: 3 rows of 8 with stride 16 span 8 + 32 = 40
  // values, not 48, and reading further could leave the array.
  const std::int64_t spanned = cols + rowStride * (rows - 1);

  if (array.dataType() == Type::float16) {
    const auto* half = static_cast<const std::uint16_t*>(array.dataPointer());
    // The whole span is widened in one call, padding included, and the rows are then picked out.
    // With 8 columns and stride 16, row 2 is read from 32 and lands at 16.
    std::vector<float> widened(static_cast<std::size_t>(spanned));
    accelerate::convertHalfToFloat(half, widened.data(), widened.size());
    for (std::int64_t r = 0; r < rows; ++r) {
      std::copy_n(widened.begin() + r * rowStride, cols, out.begin() + r * cols);
    }
    return out;
  }
  if (array.dataType() == Type::float32) {
    const auto* values = static_cast<const float*>(array.dataPointer());
    for (std::int64_t r = 0; r < rows; ++r) {
      std::copy_n(values + r * rowStride, cols, out.begin() + r * cols);
    }
    return out;
  }
  // Other data types, such as int32 or double, are converted one element at a time.
  elementByElement();
  return out;
}

}  // namespace drovan
