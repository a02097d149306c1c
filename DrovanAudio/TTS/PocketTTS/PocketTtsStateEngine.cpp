/*
 * Keeps a transformer's key/value cache in one Core ML state and runs the prefill and generate
 * models against it. position_ says where the next token goes: it is an input of each prediction
 * and moves on afterwards. A voice typically enters through makeFp16Snapshot, which converts it to
 * half floats, and restore, which writes it into the state; prefill then appends conditioning
 * tokens and generate appends one frame per call. mutex_ serialises these calls, and the methods
 * that touch the buffers directly also lock the state's own mutex, after mutex_.
 */
#include "TTS/PocketTTS/PocketTtsStateEngine.h"

#include <algorithm>
#include <cstring>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "TTS/PocketTTS/PocketTtsGenerationState.h"
#include "TTS/PocketTTS/PocketTtsMimiState.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"

namespace drovan {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using StateError = PocketTtsStateEngine::StateError;

// The kind doubles as the numeric error code, so callers can tell the cases apart without parsing
// the description. The buffer or output name is kept separately as well.
StateError::StateError(Kind kind, std::string name, std::string description)
    : platform::Error("DrovanAudio.PocketTtsStateEngine.StateError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind),
      name_(std::move(name)) {}

// Also stands for something absent: buffer() and restore() pass an actual count of 0 when the
// state lacks a buffer or the caller supplied too few layers.
StateError StateError::stateBufferMismatch(const std::string& name, std::int64_t expected,
                                           std::int64_t actual) {
  return StateError(Kind::stateBufferMismatch, name,
                    "State buffer " + name + " holds " + std::to_string(actual) +
                        " values, expected " + std::to_string(expected));
}

// Covers two cases: elements that are not float16, and a buffer needing the offset walk whose rank
// is not 4.
StateError StateError::unsupportedStateLayout(const std::string& name) {
  return StateError(Kind::unsupportedStateLayout, name,
                    "State buffer " + name + " has an unsupported layout");
}

StateError StateError::missingOutput(const std::string& name) {
  return StateError(Kind::missingOutput, name, "Missing state model output: " + name);
}

namespace {

// Floats per token, both for a row of conditioning and for one cache position in a voice snapshot.
constexpr std::int64_t kStateDim = PocketTtsConstants::transformerDim;

std::shared_ptr<MLMultiArray> scalarArray(float value) {
  auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  static_cast<float*>(array->dataPointer())[0] = value;
  return array;
}

// Folds a missing provider and a missing feature into one null result. The caller decides whether
// that is an error, as in generate, or has a fallback, as in prefill.
std::shared_ptr<MLMultiArray> stateOutput(const coreml::MLFeatureProvider* outputs,
                                          const std::string& name) {
  const auto value = outputs ? outputs->featureValue(name) : nullptr;
  return value ? value->multiArrayValue() : nullptr;
}

// Copies at most latentDim floats, which is the element count of both shapes passed in, so longer
// input is cut rather than written past the array. The take > 0 test keeps memcpy away from the
// null pointer an empty span may carry.
std::shared_ptr<MLMultiArray> frameArray(std::span<const float> values,
                                         std::vector<std::int64_t> shape) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  const std::size_t take = std::min<std::size_t>(values.size(), PocketTtsConstants::latentDim);
  if (take > 0) std::memcpy(array->dataPointer(), values.data(), take * sizeof(float));
  return array;
}

// Visits the storage offsets of a rank-4 buffer in row-major element order.
template <typename Visit>
void forEachOffset(const MLMultiArray& buffer, const std::string& name, Visit visit) {
  const auto& shape = buffer.shape();
  const auto& strides = buffer.strides();
  // Checked before indexing, since the loops read four entries from both the shape and the
  // strides.
  if (shape.size() != 4 || strides.size() != 4) throw StateError::unsupportedStateLayout(name);
  for (std::int64_t a = 0; a < shape[0]; ++a) {
    for (std::int64_t b = 0; b < shape[1]; ++b) {
      for (std::int64_t c = 0; c < shape[2]; ++c) {
        for (std::int64_t e = 0; e < shape[3]; ++e) {
          // Strides count elements, not bytes, and may leave gaps. Shape {2,1,1,3} with strides
          // {4,4,4,1} visits 0, 1, 2, 4, 5, 6 and skips the padding at 3 and 7.
          visit(a * strides[0] + b * strides[1] + c * strides[2] + e * strides[3]);
        }
      }
    }
  }
}

// The type test is what permits the callers to treat the storage as 16-bit words. The count test
// keeps the copy inside both sides; readStateBuffer passes the buffer's own count, so there just
// the type can fail.
void validate(const MLMultiArray& buffer, const std::string& name, std::int64_t count) {
  if (buffer.dataType() != MLMultiArrayDataType::float16) {
    throw StateError::unsupportedStateLayout(name);
  }
  if (buffer.count() != count) throw StateError::stateBufferMismatch(name, count, buffer.count());
}

}  // namespace

// True when the elements lie packed in row-major order, so one memcpy can replace the offset walk.
// Shape {2,1,4,3} needs strides {12,12,3,1}: from the last dimension back, expected runs 1, 3, 12,
// 12. An unusual stride on a dimension of size one also gives false, which costs speed but not
// correctness.
bool PocketTtsStateEngine::hasContiguousStrides(std::span<const std::int64_t> shape,
                                                std::span<const std::int64_t> strides) {
  if (shape.size() != strides.size()) return false;
  std::int64_t expected = 1;
  // The index is unsigned, so it is tested before being decremented; the body sees size-1 down to
  // 0 without wrapping.
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

// Takes packed row-major half-float bits and spreads them over whatever layout the buffer has.
// validate runs first so that values holds exactly one entry per element.
void PocketTtsStateEngine::writeStateBuffer(MLMultiArray& buffer, const std::string& name,
                                            std::span<const std::uint16_t> values) {
  validate(buffer, name, static_cast<std::int64_t>(values.size()));
  auto* data = static_cast<std::uint16_t*>(buffer.dataPointer());
  if (hasContiguousStrides(buffer.shape(), buffer.strides())) {
    std::memcpy(data, values.data(), values.size() * sizeof(std::uint16_t));
    return;
  }
  std::size_t next = 0;
  forEachOffset(buffer, name, [&](std::int64_t offset) { data[offset] = values[next++]; });
}

// The result is packed row-major whatever the strides were, the same order writeStateBuffer
// expects, so a buffer read here can be written back even where the layout differs.
std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const MLMultiArray& buffer,
                                                                 const std::string& name) {
  validate(buffer, name, buffer.count());
  std::vector<std::uint16_t> values(static_cast<std::size_t>(buffer.count()));
  const auto* data = static_cast<const std::uint16_t*>(buffer.dataPointer());
  if (hasContiguousStrides(buffer.shape(), buffer.strides())) {
    std::memcpy(values.data(), data, values.size() * sizeof(std::uint16_t));
    return values;
  }
  std::size_t next = 0;
  forEachOffset(buffer, name, [&](std::int64_t offset) { values[next++] = data[offset]; });
  return values;
}

// The state is created from the generate model but is handed to both models' predictions, so the
// two must agree on its buffers. layers sets how many k_cache/v_cache pairs are addressed by
// index.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), layers_(layers) {
  if (!models_.prefill || !models_.generate) {
    throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
  }
  state_ = models_.generate->makeState();
}

// Waits for a running prefill or generate, since they hold the same mutex until position_ has
// moved on.
float PocketTtsStateEngine::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

// Takes no lock itself: restore, reset and snapshot call it with both mutexes held. Neither mutex
// may be taken again here.
MLMultiArray& PocketTtsStateEngine::buffer(const std::string& name) const {
  auto array = state_->multiArray(name);
  if (!array) throw StateError::stateBufferMismatch(name, bufferCount, 0);
  return *array;
}

// Replaces the whole cache and its position. Each layer needs a k and a v buffer of exactly
// bufferCount-matching size for the state; entries beyond layers_ are ignored.
void PocketTtsStateEngine::restore(const std::vector<std::vector<std::uint16_t>>& kBuffers,
                                   const std::vector<std::vector<std::uint16_t>>& vBuffers,
                                   float position) {
  // The engine's mutex comes first, then the state's. reset and snapshot use the same order, and
  // it must stay the same everywhere or two threads could deadlock.
  std::lock_guard lock(mutex_);
  std::lock_guard stateLock(state_->mutex());
  for (int i = 0; i < layers_; ++i) {
    const std::string index = std::to_string(i);
    const auto layer = static_cast<std::size_t>(i);
    if (layer >= kBuffers.size())
      throw StateError::stateBufferMismatch("k_cache" + index, bufferCount, 0);
    writeStateBuffer(buffer("k_cache" + index), "k_cache" + index, kBuffers[layer]);
    if (layer >= vBuffers.size())
      throw StateError::stateBufferMismatch("v_cache" + index, bufferCount, 0);
    writeStateBuffer(buffer("v_cache" + index), "v_cache" + index, vBuffers[layer]);
  }
  // Set last, once each buffer is written. If a layer throws, position_ still has its old value
  // while earlier layers already hold new data, so restore or reset again before generating.
  position_ = position;
}

// Zero bits are 0.0 in half precision, so one zero vector serves all buffers. Clearing position_
// makes the next prefill or generate start at the front of the cache.
void PocketTtsStateEngine::reset() {
  std::lock_guard lock(mutex_);
  std::lock_guard stateLock(state_->mutex());
  const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(bufferCount), 0);
  for (int i = 0; i < layers_; ++i) {
    const std::string index = std::to_string(i);
    writeStateBuffer(buffer("k_cache" + index), "k_cache" + index, zeros);
    writeStateBuffer(buffer("v_cache" + index), "v_cache" + index, zeros);
  }
  position_ = 0;
}

// Buffers and position are read under the same locks, so they belong together. Feeding all three
// fields to restore brings the engine back to this point.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::snapshot() const {
  std::lock_guard lock(mutex_);
  std::lock_guard stateLock(state_->mutex());
  Fp16Snapshot snapshot;
  for (int i = 0; i < layers_; ++i) {
    const std::string index = std::to_string(i);
    snapshot.kBuffers.push_back(readStateBuffer(buffer("k_cache" + index), "k_cache" + index));
    snapshot.vBuffers.push_back(readStateBuffer(buffer("v_cache" + index), "v_cache" + index));
  }
  snapshot.position = position_;
  return snapshot;
}

// Appends count tokens in passes of at most condPrefillMaxTokens. If that limit were 4, 10 tokens
// would run as 4, 4 and 2. A count below 1 returns before anything is checked or changed.
void PocketTtsStateEngine::prefill(std::span<const float> embeddings, std::int64_t count) {
  std::lock_guard lock(mutex_);
  if (count < 1) return;
  // The full count is checked ahead of the first pass, so a refusal comes before the state has
  // been touched.
  PocketTtsSynthesizer::checkKVCapacity(static_cast<std::int64_t>(position_), count);
  const std::int64_t chunkMax = PocketTtsConstants::condPrefillMaxTokens;
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t n = std::min(count - done, chunkMax);
    // The input keeps its full chunkMax length even in a short last pass; valid_len tells the
    // model how many rows count.
    auto conditioning = MLMultiArray::make({1, chunkMax, kStateDim}, MLMultiArrayDataType::float32);
    const std::size_t start = static_cast<std::size_t>(done * kStateDim);
    // embeddings may hold fewer than count rows. Testing start first keeps the unsigned
    // subtraction below from wrapping, and min limits the copy to the floats that exist.
    if (start < embeddings.size()) {
      const std::size_t take =
          std::min(static_cast<std::size_t>(n * kStateDim), embeddings.size() - start);
      std::memcpy(conditioning->dataPointer(), embeddings.data() + start, take * sizeof(float));
    }
    const coreml::MLDictionaryFeatureProvider inputs(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"conditioning", conditioning},
            {"valid_len", scalarArray(static_cast<float>(n))},
            {"position", scalarArray(position_)}});
    const auto outputs = models_.prefill->prediction(inputs, *state_);
    const auto newPosition = stateOutput(outputs.get(), "new_position");
    // The position reported by the model wins. Without one, it advances by n, the real tokens of
    // this pass, not by the padded length. The next pass sends the updated value.
    if (newPosition && newPosition->count() >= 1) {
      position_ = static_cast<float>(newPosition->number(0));
    } else {
      position_ += static_cast<float>(n);
    }
    done += n;
  }
}

// Runs one frame step and returns the latent with the raw end score; judging that score is left to
// the caller. Inputs longer than latentDim are cut by frameArray.
std::pair<std::vector<float>, float> PocketTtsStateEngine::generate(
    std::span<const float> sequence, std::span<const float> latentInit) {
  std::lock_guard lock(mutex_);
  PocketTtsSynthesizer::checkKVCapacity(static_cast<std::int64_t>(position_), 1);
  const coreml::MLDictionaryFeatureProvider inputs(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"sequence", frameArray(sequence, {1, 1, PocketTtsConstants::latentDim})},
          {"latent_init", frameArray(latentInit, {1, PocketTtsConstants::latentDim})},
          {"position", scalarArray(position_)}});
  const auto outputs = models_.generate->prediction(inputs, *state_);
  const auto latent = stateOutput(outputs.get(), "latent_final");
  // Both outputs are checked before position_ moves, so a missing one throws with the position
  // unchanged, although the prediction has already run on the state.
  if (!latent) throw StateError::missingOutput("latent_final");
  const auto eos = stateOutput(outputs.get(), "is_eos");
  if (!eos || eos->count() < 1) throw StateError::missingOutput("is_eos");
  auto values = PocketTtsSynthesizer::floatValues(*latent, PocketTtsConstants::latentDim);
  const float score = static_cast<float>(eos->number(0));
  // One frame fills one cache position, matching the single slot checked at the top.
  position_ += 1;
  return {std::move(values), score};
}

// Converts a float voice snapshot into the buffers restore takes. Needs no engine state, so it
// takes no lock.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::makeFp16Snapshot(
    const PocketTtsVoiceCacheSnapshot& snapshot, int layerCount) {
  // An exact match keeps the layer index below in range and gives restore one k and one v buffer
  // for each model layer.
  if (static_cast<std::int64_t>(snapshot.layers.size()) != layerCount) {
    throw PocketTTSError::processingFailed("voice snapshot layer count " +
                                           std::to_string(snapshot.layers.size()) +
                                           " != model layer count " + std::to_string(layerCount));
  }
  const std::int64_t seqLen = snapshot.cacheSeqLen;
  if (seqLen > PocketTtsConstants::kvCacheMaxLen) {
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                           " exceeds capacity " +
                                           std::to_string(PocketTtsConstants::kvCacheMaxLen));
  }
  // Must precede the cast below, where a negative length would become a huge unsigned size.
  if (seqLen < 0) {
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) +
                                           " is negative");
  }
  // Each layer stores all keys, then all values. With seqLen 2 and a width of 3, half is 6: the
  // cache must hold 12 floats, 0 to 5 being keys and 6 to 11 values.
  const std::size_t half = static_cast<std::size_t>(seqLen * kStateDim);
  Fp16Snapshot result;
  for (int i = 0; i < layerCount; ++i) {
    const auto& cache = snapshot.layers[static_cast<std::size_t>(i)].cache;
    if (cache.size() != 2 * half) {
      throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                             std::to_string(cache.size()) + " floats, expected " +
                                             std::to_string(2 * half));
    }
    // Allocated at full buffer size and zeroed, because writeStateBuffer demands the exact count.
    // The converted voice fills the front and the rest stays zero.
    std::vector<std::uint16_t> keys(static_cast<std::size_t>(bufferCount), 0);
    std::vector<std::uint16_t> values(static_cast<std::size_t>(bufferCount), 0);
    coreml::floatToHalf(cache.data(), keys.data(), half);
    coreml::floatToHalf(cache.data() + half, values.data(), half);
    result.kBuffers.push_back(std::move(keys));
    result.vBuffers.push_back(std::move(values));
  }
  // The first layer's offset stands for all layers; it is a field of its own and is not derived
  // from cacheSeqLen. With no layers the position is 0.
  result.position =
      snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers.front().offset);
  return result;
}

}  // namespace drovan
