/*
 * Drives the Core ML models that turn a conditioned key/value cache into speech, one frame for
 * each call of step. A voice enters the cache through restoreKVCache or prefill, both of which set
 * position_; step then uses the next slot and feeds the convolution tensors it got back into the
 * following frame. Depending on the loaded models, latent and audio come from one fused prediction
 * or from a generator followed by a separate Mimi decoder. The cache side (state buffers and
 * position_) and the Mimi side (convolution tensors and mimiFrame_) are reset independently.
 * Methods that touch this shared state hold mutex_, and those that rewrite or copy state buffers
 * also take the state's own mutex, in that order.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallEngine.h"

#include <algorithm>
#include <cstring>

#include "Shared/ML/FeatureArrays.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"

namespace drovan {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using EngineError = PocketTtsSmallEngine::EngineError;
using Precision = PocketTtsSmallMimiPrecision;

// The enum's ordinal doubles as the numeric error code, so missingOutput is 0 and phaseOutOfRange
// is 6; reordering Kind would change the codes callers see.
EngineError::EngineError(Kind kind, std::string description)
    : platform::Error("DrovanAudio.PocketTtsSmallEngine.EngineError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind) {}

EngineError EngineError::missingOutput(const std::string& name) {
  return {Kind::missingOutput, "PocketTTS small: model output '" + name + "' missing"};
}
// The arguments come as expected, then actual, but the text prints the actual count first.
EngineError EngineError::stateBufferMismatch(const std::string& name, std::int64_t expected,
                                             std::int64_t actual) {
  return {Kind::stateBufferMismatch, "PocketTTS small: state buffer '" + name + "' has " +
                                         std::to_string(actual) + " elements, expected " +
                                         std::to_string(expected)};
}
EngineError EngineError::unsupportedStateLayout(const std::string& name) {
  return {Kind::unsupportedStateLayout, "PocketTTS small: state buffer '" + name + "' is not fp16"};
}
EngineError EngineError::perFrameModelMissing(Precision precision) {
  return {Kind::perFrameModelMissing,
          "PocketTTS small: the per-frame models for mimiPrecision ." +
              std::string(PocketTtsSmallMimiPrecisions::caseName(precision)) + " are not loaded"};
}
EngineError EngineError::unexpectedInput(const std::string& name) {
  return {Kind::unexpectedInput,
          "PocketTTS small: mimi_decoder input '" + name + "' is not a multi-array"};
}
EngineError EngineError::outputShapeMismatch(const std::string& name, std::int64_t expected,
                                             std::int64_t actual) {
  return {Kind::outputShapeMismatch, "PocketTTS small: output '" + name + "' has " +
                                         std::to_string(actual) + " elements, expected " +
                                         std::to_string(expected)};
}
// The range in the text is half open: with 16 phases, phase 15 is valid and phase 16 is reported
// as outside [0, 16).
EngineError EngineError::phaseOutOfRange(std::int64_t phase, std::int64_t phases) {
  return {Kind::phaseOutOfRange, "PocketTTS small: Mimi phase " + std::to_string(phase) +
                                     " outside [0, " + std::to_string(phases) + ")"};
}

namespace {

using ArrayRef = std::shared_ptr<MLMultiArray>;
using Inputs = std::map<std::string, ArrayRef>;

// An empty shape gives 1, the value of an empty product, and one zero dimension makes the whole
// count 0. For example {1, 8, 4} gives 32.
std::int64_t product(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (const auto dimension : shape) count *= dimension;
  return count;
}

// A float32 array of `shape` holding the first values of `values` (zeros after them).
ArrayRef floatArray(std::vector<std::int64_t> shape, std::span<const float> values) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
  // Taking the smaller of the two sizes keeps the copy inside both buffers: with 3 values for 8
  // elements the last 5 stay zero, with 10 values the last 2 are dropped.
  const auto take = std::min<std::size_t>(values.size(), static_cast<std::size_t>(array->count()));
  if (take > 0) std::memcpy(array->dataPointer(), values.data(), take * sizeof(float));
  return array;
}

// The span points at the by-value parameter, which lives until floatArray has copied it.
ArrayRef scalar(float value) { return floatArray({1}, std::span<const float>(&value, 1)); }

// Throws instead of returning null, so callers can dereference the result at once.
ArrayRef output(const coreml::MLFeatureProvider& outputs, const std::string& name) {
  auto array = ml::arrayFeature(outputs, name);
  if (!array) throw EngineError::missingOutput(name);
  return array;
}

// The first `count` values of an output, by its element type.
std::vector<float> leadingFloats(const MLMultiArray& array, const std::string& name,
                                 std::int64_t count) {
  // Only a shorter array is an error. A longer one is accepted and its tail ignored, so asking for
  // 4 of 6 elements returns the first 4.
  if (array.count() < count) throw EngineError::outputShapeMismatch(name, count, array.count());
  std::vector<float> values(static_cast<std::size_t>(count));
  // A raw copy is right only when the elements are already floats and lie in memory in logical
  // order; strided or float16 arrays need one of the conversions below.
  if (array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    if (count > 0) std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    return values;
  }
  // The whole array in one conversion (float16 audio of exactly one frame, the usual case).
  if (array.count() == count) {
    array.copyToFloats(values.data());
    return values;
  }
  // Reached by arrays with more elements than wanted that are not contiguous float32. Going
  // through number(i) converts just the wanted prefix, where copyToFloats would write past the end
  // of values.
  for (std::int64_t i = 0; i < count; ++i) {
    values[static_cast<std::size_t>(i)] = static_cast<float>(array.number(i));
  }
  return values;
}

// Elements of a declared multi-array feature; unexpectedInput when it is none.
std::int64_t declaredCount(const std::map<std::string, coreml::MLFeatureDescription>& features,
                           const std::string& name, std::vector<std::int64_t>* shape = nullptr) {
  const auto found = features.find(name);
  if (found == features.end() || !found->second.multiArrayConstraint) {
    throw EngineError::unexpectedInput(name);
  }
  if (shape) *shape = found->second.multiArrayConstraint->shape;
  return product(found->second.multiArrayConstraint->shape);
}

// Compares element counts, not shapes, so {1, 32} and {32} both satisfy an expected count of 32.
void requireCount(const std::map<std::string, coreml::MLFeatureDescription>& features,
                  const std::string& name, std::int64_t expected) {
  const auto actual = declaredCount(features, name);
  if (actual != expected) throw EngineError::outputShapeMismatch(name, expected, actual);
}

}  // namespace

// Checks the loaded models against the pack's constants before any state is created, so a mismatch
// between the two shows up here and not in the middle of a session.
PocketTtsSmallEngine::PocketTtsSmallEngine(PocketTtsSmallModels models, ConstantsRef constants)
    : models_(std::move(models)), constants_(std::move(constants)) {
  const auto& arch = constants_->arch;
  const auto& state = constants_->state;
  if (models_.mimiPrecision == Precision::fp16Fused) {
    if (!models_.generateDecode) throw EngineError::perFrameModelMissing(Precision::fp16Fused);
    // The fused path takes the names and shapes of the convolution tensors from the constants; the
    // other path derives them from the decoder's own description.
    convSpec_ = state.mimiConvIO;
  } else {
    if (!models_.mimiDecoder || !models_.generate) {
      throw EngineError::perFrameModelMissing(Precision::fp32);
    }
    const auto& description = models_.mimiDecoder->modelDescription();
    const auto& inputs = description.inputDescriptionsByName;
    const auto& outputs = description.outputDescriptionsByName;
    requireCount(inputs, "latent", arch.ldim);
    requireCount(inputs, "phase", state.mimiPhases);
    requireCount(outputs, "audio", arch.frameSize);
    // Whatever the decoder takes besides the latent and the phase is treated as a carried
    // convolution tensor. Each needs an output of the same name plus "_out" with an equal element
    // count, because step passes that output back as the input of the next frame.
    for (const auto& [name, feature] : inputs) {
      if (name == "latent" || name == "phase") continue;
      std::vector<std::int64_t> shape;
      const auto count = declaredCount(inputs, name, &shape);
      requireCount(outputs, name + "_out", count);
      convSpec_[name] = shape;
    }
  }
  if (!models_.stateSource) throw EngineError::perFrameModelMissing(models_.mimiPrecision);
  // The state object is made for this engine alone, so engines that share the same loaded models
  // do not overwrite each other's cache.
  state_ = models_.stateSource->makeState();
  for (const auto& entry : convSpec_) convNames_.push_back(entry.first);
  resetConvState();
}

PocketTtsSmallEngine::~PocketTtsSmallEngine() = default;

// Taking the lock means a reader waits for a running prefill or step and sees the position after
// it, not one between two chunks.
float PocketTtsSmallEngine::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::int64_t PocketTtsSmallEngine::mimiFrame() const {
  std::lock_guard lock(mutex_);
  return mimiFrame_;
}

// Builds new arrays instead of clearing the old ones, because after a step convState_ holds arrays
// the model returned. It takes no lock itself: resetMimiState already holds mutex_, which is not
// recursive, and the constructor runs before the engine is shared.
void PocketTtsSmallEngine::resetConvState() {
  std::map<std::string, ArrayRef> fresh;
  for (const auto& [name, shape] : convSpec_) {
    fresh[name] = MLMultiArray::make(shape, MLMultiArrayDataType::float32);  // zero-filled
  }
  convState_ = std::move(fresh);
}

// Elements in one key or one value buffer of a single layer. With 512 slots, 8 heads and a head
// size of 64 that is 262144.
std::int64_t PocketTtsSmallEngine::cacheBufferCount() const {
  const auto& arch = constants_->arch;
  return constants_->state.kvCacheLen * arch.numKvHeads * arch.headDim;
}

// Copies binary16 bit patterns into a state buffer without conversion, which is why another
// element type or a different length is refused instead of adapted. The caller must hold the
// state's mutex.
void PocketTtsSmallEngine::writeBuffer(const std::string& name,
                                       std::span<const std::uint16_t> values) {
  auto buffer = state_->multiArray(name);
  if (buffer->dataType() != MLMultiArrayDataType::float16) {
    throw EngineError::unsupportedStateLayout(name);
  }
  const auto count = static_cast<std::int64_t>(values.size());
  if (buffer->count() != count)
    throw EngineError::stateBufferMismatch(name, count, buffer->count());
  auto* data = static_cast<std::uint16_t*>(buffer->dataPointer());
  // A state buffer may have padding between its rows. One block copy is correct only without it;
  // otherwise storageOffset maps each logical index to its place in memory.
  if (PocketTtsStateEngine::hasContiguousStrides(buffer->shape(), buffer->strides())) {
    if (count > 0) std::memcpy(data, values.data(), values.size() * sizeof(std::uint16_t));
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) {
    data[buffer->storageOffset(i)] = values[static_cast<std::size_t>(i)];
  }
}

// The mirror of writeBuffer. Values come back in logical order with padding removed, so a snapshot
// can be written into another state object whose strides differ.
std::vector<std::uint16_t> PocketTtsSmallEngine::readBuffer(const std::string& name) const {
  const auto buffer = state_->multiArray(name);
  if (buffer->dataType() != MLMultiArrayDataType::float16) {
    throw EngineError::unsupportedStateLayout(name);
  }
  std::vector<std::uint16_t> values(static_cast<std::size_t>(buffer->count()));
  const auto* data = static_cast<const std::uint16_t*>(buffer->dataPointer());
  if (PocketTtsStateEngine::hasContiguousStrides(buffer->shape(), buffer->strides())) {
    if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(std::uint16_t));
    return values;
  }
  for (std::int64_t i = 0; i < buffer->count(); ++i) {
    values[static_cast<std::size_t>(i)] = data[buffer->storageOffset(i)];
  }
  return values;
}

void PocketTtsSmallEngine::prefill(std::span<const float> rows, std::int64_t count) {
  std::lock_guard lock(mutex_);
  // An empty conditioning is not an error: the cache and the position stay as they are.
  if (count < 1) return;
  const auto& arch = constants_->arch;
  const auto& state = constants_->state;
  const auto position = static_cast<std::int64_t>(position_);
  // Checked for all rows before the first prediction, so an oversized request changes nothing.
  // With 512 slots and position 500, 12 rows fit and 13 throw. Subtracting on the left avoids
  // overflowing position + count when count is huge.
  if (state.kvCacheLen - position < count) {
    throw PocketTTSError::processingFailed("PocketTTS small: conditioning (" +
                                           std::to_string(position) + " + " +
                                           std::to_string(count) + ") exceeds the " +
                                           std::to_string(state.kvCacheLen) + "-slot KV cache");
  }
  const auto width = static_cast<std::size_t>(arch.dModel);
  // The division rounds down, so a trailing partial row does not count: 2500 values of width 1024
  // hold 2 rows.
  if (rows.size() / width < static_cast<std::size_t>(count)) {
    throw PocketTTSError::processingFailed(
        "PocketTTS small: conditioning holds " + std::to_string(rows.size()) +
        " values, expected " + std::to_string(count) + " rows of " + std::to_string(arch.dModel));
  }
  for (std::int64_t done = 0; done < count;) {
    // The model takes a fixed number of rows, so the input is cut up: 300 rows with a limit of 128
    // run as 128, 128 and 44. floatArray fills the last block with zero rows, and valid_len tells
    // the model that only 44 are real.
    const std::int64_t chunk = std::min(count - done, state.condPrefillTMax);
    const auto block = rows.subspan(static_cast<std::size_t>(done) * width,
                                    static_cast<std::size_t>(chunk) * width);
    const coreml::MLDictionaryFeatureProvider inputs(
        Inputs{{"conditioning", floatArray({1, state.condPrefillTMax, arch.dModel}, block)},
               {"valid_len", scalar(static_cast<float>(chunk))},
               {"position", scalar(position_)}});
    const auto outputs = models_.prefill->prediction(inputs, *state_);
    const auto reported = outputs ? ml::arrayFeature(*outputs, "new_position") : nullptr;
    // The position reported by the model wins; without one it moves on by the rows just sent.
    // Updating it inside the loop gives the next chunk its starting slot.
    position_ =
        reported ? static_cast<float>(reported->number(0)) : position_ + static_cast<float>(chunk);
    done += chunk;
  }
}

PocketTtsSmallEngine::StepResult PocketTtsSmallEngine::step(std::span<const float> sequence,
                                                            std::span<const float> noise) {
  std::lock_guard lock(mutex_);
  const auto& arch = constants_->arch;
  const auto& state = constants_->state;
  // A step needs one free slot: with 512 slots, position 511 still runs and position 512 throws.
  if (state.kvCacheLen < static_cast<std::int64_t>(position_) + 1) {
    throw PocketTTSError::processingFailed("PocketTTS small: KV cache exhausted at position " +
                                           std::to_string(static_cast<std::int64_t>(position_)));
  }
  const auto sequenceArray = floatArray({1, 1, arch.ldim}, sequence);
  const auto noiseArray = floatArray({1, arch.ldim}, noise);
  const auto positionArray = scalar(position_);
  const auto phase = state.mimiPhase(mimiFrame_);
  // The phase indexes raw memory in the write below, so a value outside the vector has to be
  // stopped here.
  if (phase < 0 || phase >= state.mimiPhases) {
    throw EngineError::phaseOutOfRange(phase, state.mimiPhases);
  }
  const auto phaseArray = MLMultiArray::make({1, state.mimiPhases}, MLMultiArrayDataType::float32);
  // The phase goes in as a one-hot vector: phase 2 of 4 becomes 0, 0, 1, 0.
  static_cast<float*>(phaseArray->dataPointer())[phase] = 1.0f;

  // Replaces each convolution tensor as soon as its successor is read.
  const auto carryConvolutions = [&](const coreml::MLFeatureProvider& outputs) {
    // The output "x_out" of this frame becomes the input "x" of the next. The array itself is
    // kept, not a copy.
    for (const auto& name : convNames_) convState_[name] = output(outputs, name + "_out");
  };
  StepResult result;
  ArrayRef eos;
  ArrayRef audio;
  if (models_.generateDecode) {
    Inputs inputs{{"sequence", sequenceArray},
                  {"latent_init", noiseArray},
                  {"position", positionArray},
                  {"phase", phaseArray}};
    // The tensors from the previous frame, or zeros after a reset, join the inputs under their
    // plain names.
    for (const auto& [name, tensor] : convState_) inputs[name] = tensor;
    const auto outputs = models_.generateDecode->prediction(
        coreml::MLDictionaryFeatureProvider(std::move(inputs)), *state_);
    const auto latent = output(*outputs, "latent_final");
    eos = output(*outputs, "is_eos");
    result.latent = leadingFloats(*latent, "latent_final", arch.ldim);
    audio = output(*outputs, "audio");
    carryConvolutions(*outputs);
  } else {
    if (!models_.generate || !models_.mimiDecoder) {
      throw EngineError::perFrameModelMissing(Precision::fp32);
    }
    // Only the generator runs against the state object. The decoder below is called without it, so
    // what it remembers between frames is held entirely in the convolution tensors.
    const auto generated = models_.generate->prediction(
        coreml::MLDictionaryFeatureProvider(Inputs{
            {"sequence", sequenceArray}, {"latent_init", noiseArray}, {"position", positionArray}}),
        *state_);
    const auto latent = output(*generated, "latent_final");
    eos = output(*generated, "is_eos");
    result.latent = leadingFloats(*latent, "latent_final", arch.ldim);
    // The latent is rebuilt from the extracted floats, so the decoder gets float32 of shape {1,
    // ldim} whatever type and shape the generator returned.
    Inputs inputs{{"latent", floatArray({1, arch.ldim}, result.latent)}, {"phase", phaseArray}};
    for (const auto& [name, tensor] : convState_) inputs[name] = tensor;
    const auto decoded =
        models_.mimiDecoder->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    audio = output(*decoded, "audio");
    carryConvolutions(*decoded);
  }
  // Both counters move only after the predictions have run and the tensors are carried over; an
  // exception before this point leaves them unchanged.
  position_ += 1;
  mimiFrame_ += 1;
  result.eos = static_cast<float>(eos->number(0));
  result.audio = leadingFloats(*audio, "audio", arch.frameSize);
  return result;
}

// Puts the decoder back to its first frame while the key/value cache and position_ stay, so
// generation can go on from the same context with fresh audio state.
void PocketTtsSmallEngine::resetMimiState() {
  std::lock_guard lock(mutex_);
  // Only the fused model keeps Mimi buffers inside the state object; for the separate decoder,
  // clearing the convolution tensors and the counter is enough.
  if (models_.mimiPrecision == Precision::fp16Fused) {
    std::lock_guard stateLock(state_->mutex());
    for (const auto& [name, shape] : constants_->state.mimiState) {
      writeBuffer(name, std::vector<std::uint16_t>(static_cast<std::size_t>(product(shape)), 0));
    }
  }
  resetConvState();
  mimiFrame_ = 0;
}

void PocketTtsSmallEngine::resetKVCache() {
  std::lock_guard lock(mutex_);
  std::lock_guard stateLock(state_->mutex());
  // Key and value buffers of all layers have the same size, so one zero vector serves them all.
  const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(cacheBufferCount()), 0);
  for (std::int64_t i = 0; i < constants_->arch.numLayers; ++i) {
    writeBuffer("k_cache" + std::to_string(i), zeros);
    writeBuffer("v_cache" + std::to_string(i), zeros);
  }
  position_ = 0;
}

// Replaces the cache and the position together. Each buffer must have the exact size this pack
// uses, since writeBuffer rejects other lengths; layers beyond the model's own count are ignored.
void PocketTtsSmallEngine::restoreKVCache(const Snapshot& snapshot) {
  std::lock_guard lock(mutex_);
  std::lock_guard stateLock(state_->mutex());
  const auto layers = static_cast<std::size_t>(constants_->arch.numLayers);
  for (std::size_t i = 0; i < layers; ++i) {
    const auto index = std::to_string(i);
    // A snapshot of another pack may hold fewer layers: report the first absent buffer.
    if (i >= snapshot.kBuffers.size()) {
      throw EngineError::stateBufferMismatch("k_cache" + index, cacheBufferCount(), 0);
    }
    writeBuffer("k_cache" + index, snapshot.kBuffers[i]);
    if (i >= snapshot.vBuffers.size()) {
      throw EngineError::stateBufferMismatch("v_cache" + index, cacheBufferCount(), 0);
    }
    writeBuffer("v_cache" + index, snapshot.vBuffers[i]);
  }
  // Set last, so the new position takes effect only once every layer has been written.
  position_ = snapshot.position;
}

// The buffers are full copies, so later steps do not alter a snapshot that has been taken. Mimi
// state is not part of it.
PocketTtsSmallEngine::Snapshot PocketTtsSmallEngine::snapshotKVCache() {
  std::lock_guard lock(mutex_);
  std::lock_guard stateLock(state_->mutex());
  Snapshot snapshot;
  for (std::int64_t i = 0; i < constants_->arch.numLayers; ++i) {
    snapshot.kBuffers.push_back(readBuffer("k_cache" + std::to_string(i)));
    snapshot.vBuffers.push_back(readBuffer("v_cache" + std::to_string(i)));
  }
  snapshot.position = position_;
  return snapshot;
}

// Needs no lock, because it reads only the immutable constants and its argument.
PocketTtsSmallEngine::Snapshot PocketTtsSmallEngine::voiceSnapshot(
    const PocketTtsSmallVoice& voice) const {
  const auto& arch = constants_->arch;
  const auto layers = static_cast<std::size_t>(arch.numLayers);
  const auto layerCountError = [&](std::size_t count) {
    return PocketTTSError::processingFailed("voice " + voice.name + " has " +
                                            std::to_string(count) + " layers, model has " +
                                            std::to_string(arch.numLayers));
  };
  if (voice.kLayers.size() != layers) throw layerCountError(voice.kLayers.size());
  if (voice.vLayers.size() != layers) throw layerCountError(voice.vLayers.size());
  // A prompt that fills the cache exactly passes this check, but leaves no slot for a step.
  if (voice.promptLength > constants_->state.kvCacheLen) {
    throw PocketTTSError::processingFailed("voice " + voice.name + " prompt length " +
                                           std::to_string(voice.promptLength) +
                                           " exceeds the KV cache");
  }
  const auto size = static_cast<std::size_t>(cacheBufferCount());
  const auto convert = [size](const std::vector<float>& layer) {
    // Starting from zeros lets a voice with fewer values than the buffer fit: 6 values for 8
    // elements leave 2 zeros at the end, and values beyond the buffer are cut off.
    std::vector<std::uint16_t> bits(size, 0);
    coreml::floatToHalf(layer.data(), bits.data(), std::min(size, layer.size()));
    return bits;
  };
  Snapshot snapshot;
  for (std::size_t i = 0; i < layers; ++i) {
    snapshot.kBuffers.push_back(convert(voice.kLayers[i]));
    snapshot.vBuffers.push_back(convert(voice.vLayers[i]));
  }
  // The first step after a restore continues right behind the prompt: a prompt of 125 slots (0 to
  // 124) makes it use slot 125.
  snapshot.position = static_cast<float>(voice.promptLength);
  return snapshot;
}

}  // namespace drovan
