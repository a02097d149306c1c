/*
 * Prepares and advances the key/value caches that the PocketTTS models read and write, and
 * supplies the seeded random generator. prefillKVCache starts a state from a voice snapshot or
 * from empty caches, then feeds in the voice prompt, if one applies, and the text embeddings, in
 * batches or one vector at a time. After that, runFlowLMStep runs one generation step per call.
 * Each model run follows the same cycle: check the room left, add the state's arrays to the
 * inputs, predict, and replace the arrays with the outputs. Since every run continues from the
 * arrays of the one before, the order of calls on a state matters.
 */
#include "TTS/PocketTTS/PocketTtsGenerationState.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "TTS/PocketTTS/PocketTtsLayerKeys.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"
#include "TTS/Shared/SplitMix64.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

namespace {

// k must lie between 1 and 63: with 0, the right shift would be by 64 bits, which is undefined.
// The calls here use 7 and 45.
std::uint64_t rotateLeft64(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

}  // namespace

// Expands one 64-bit seed into the four state words. SplitMix64 gives well-mixed words even for
// small seeds such as 0 or 1, and keeps the state from being all zeros, from which next() would
// return zeros for ever.
SeededRNG::SeededRNG(std::uint64_t seed) noexcept {
  std::uint64_t splitMixState = seed;
  for (auto& word : state_) word = splitMix64Next(splitMixState);
}

SeededRNG SeededRNG::fromSystemRandom() {
  std::random_device device;
  // Each device draw supplies 32 bits, so two are joined to fill the seed.
  const std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) | device();
  return SeededRNG(seed);
}

// This is the xoshiro256** step. The result is taken from s[1] before the state changes, and t
// must be saved before s[1] is overwritten. The xor lines use values updated by the lines above
// them, so reordering them changes the sequence a seed produces.
std::uint64_t SeededRNG::next() noexcept {
  auto& s = state_;
  const std::uint64_t result = rotateLeft64(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotateLeft64(s[3], 45);
  return result;
}

// Lemire's multiply-and-shift method: the product of a 32-bit draw and the bound has the result in
// its upper 32 bits, which is below the bound. A bound of 0 returns 0 without consuming a draw.
std::uint32_t SeededRNG::next(std::uint32_t upperBound) noexcept {
  if (upperBound == 0) return 0;
  auto draw = [&] {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * upperBound;
  };
  std::uint64_t m = draw();
  // The threshold is 2^32 mod upperBound and thus smaller than upperBound, so most calls skip the
  // costly modulo. For a bound of 6 it is 4: products whose low word is 0 to 3 are drawn again,
  // which leaves each result equally likely. Rejection means that one call may advance the
  // generator more than once.
  if (static_cast<std::uint32_t>(m) < upperBound) {
    const std::uint32_t threshold = static_cast<std::uint32_t>(0u - upperBound) % upperBound;
    while (static_cast<std::uint32_t>(m) < threshold) m = draw();
  }
  return static_cast<std::uint32_t>(m >> 32);
}

namespace PocketTtsSynthesizer {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
constexpr std::int64_t kKvCapacity = PocketTtsConstants::kvCacheMaxLen;
// Floats per cached position in one half of a cache. It must equal 16 * 64, the last two
// dimensions of the cache shapes below, or the copies in restored would land in the wrong places.
constexpr std::int64_t kKvDim = PocketTtsConstants::transformerDim;

const AppLogger& generationLogger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

[[noreturn]] void failProcessing(const std::string& message) {
  throw PocketTTSError::processingFailed(message);
}

// Shape of a keys array or a values array when the model takes them separately.
const std::vector<std::int64_t>& splitCacheShape() {
  static const std::vector<std::int64_t> shape{1, kKvCapacity, 16, 64};
  return shape;
}
// Keys and values in one array: the first 512 * 1024 = 524288 floats are keys, the same number
// after them are values.
const std::vector<std::int64_t>& combinedCacheShape() {
  static const std::vector<std::int64_t> shape{2, 1, kKvCapacity, 16, 64};
  return shape;
}

// The models take positions and lengths as one-element float arrays. A float holds whole numbers
// exactly up to 2^24, far above the cache capacity of 512.
ArrayRef counterArray(double value) {
  auto array = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
  static_cast<float*>(array->dataPointer())[0] = static_cast<float>(value);
  return array;
}

// The range is tested before the cast because converting NaN or an oversized double to an integer
// is undefined. Any fraction is dropped.
std::int64_t counterPosition(const MLMultiArray& array) {
  if (array.count() < 1) failProcessing("PocketTTS KV cache position counterArray is empty");
  const double value = array.number(0);
  if (!std::isfinite(value) || value < 0 || value > 1e12) {
    failProcessing("PocketTTS KV cache position counterArray is not a valid position");
  }
  return static_cast<std::int64_t>(value);
}

// Returns null when the output has no value under this name, so that callers can throw an error
// naming the model and the output.
ArrayRef outputArray(const coreml::MLFeatureProvider& outputs, const std::string& name) {
  const auto value = outputs.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

ArrayRef copiedArray(const MLMultiArray& source) {
  auto copy = MLMultiArray::make(source.shape(), source.dataType());
  // memcpy is right only when the elements lie without gaps. A strided source is copied by element
  // index, which leaves its padding out.
  if (source.isContiguous()) {
    std::memcpy(copy->dataPointer(), source.dataPointer(),
                static_cast<std::size_t>(source.count()) * source.elementSize());
  } else {
    for (std::int64_t i = 0; i < source.count(); ++i) copy->setNumber(i, source.number(i));
  }
  return copy;
}

}  // namespace

// Throws unless `additional` more positions fit. At position 500, a request for 12 passes and one
// for 13 fails. The test subtracts instead of adding, so a huge request cannot overflow it.
void checkKVCapacity(std::int64_t position, std::int64_t additional) {
  if (position <= kKvCapacity && additional >= 0 && kKvCapacity - position >= additional) return;
  failProcessing("PocketTTS KV cache capacity exceeded: position " + std::to_string(position) +
                 ", requested " + std::to_string(additional) +
                 " additional position(s), capacity " + std::to_string(kKvCapacity));
}

// Every layer gets its own arrays and a counter at 0. The presence of vCaches is what marks a
// state as split from then on, so it is created even when there are no layers.
KVCacheState KVCacheState::makeEmpty(int layerCount, bool splitKV) {
  KVCacheState state;
  if (splitKV) state.vCaches.emplace();
  for (int i = 0; i < layerCount; ++i) {
    if (splitKV) {
      state.caches.push_back(MLMultiArray::make(splitCacheShape(), MLMultiArrayDataType::float32));
      state.vCaches->push_back(
          MLMultiArray::make(splitCacheShape(), MLMultiArrayDataType::float32));
    } else {
      state.caches.push_back(
          MLMultiArray::make(combinedCacheShape(), MLMultiArrayDataType::float32));
    }
    state.positions.push_back(counterArray(0));
  }
  return state;
}

// Rebuilds a state from a voice snapshot, whose caches hold just seqLen positions, by copying them
// to the front of full-size arrays. The layer count must match the model's exactly, and the
// counters come from the snapshot's offsets, not from seqLen.
KVCacheState KVCacheState::restored(const PocketTtsVoiceCacheSnapshot& snapshot, int layerCount,
                                    bool splitKV) {
  if (static_cast<std::int64_t>(snapshot.layers.size()) != layerCount) {
    failProcessing("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                   " != model layer count " + std::to_string(layerCount));
  }
  const std::int64_t seqLen = snapshot.cacheSeqLen;
  if (seqLen > kKvCapacity) {
    failProcessing("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds model capacity " +
                   std::to_string(kKvCapacity));
  }
  // Has to precede the size calculation below, where a negative length would turn into a huge
  // unsigned number.
  if (seqLen < 0)
    failProcessing("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
  // Floats in the keys or the values of one layer. For 125 positions this is 128000, so the layer
  // must hold 256000.
  const std::size_t half = static_cast<std::size_t>(seqLen * kKvDim);
  KVCacheState state;
  if (splitKV) state.vCaches.emplace();
  for (int i = 0; i < layerCount; ++i) {
    const auto& layer = snapshot.layers[static_cast<std::size_t>(i)];
    // This is what makes the copies below stay inside the layer's data, since the parser takes the
    // float count from the file's byte span and does not compare it with the shape.
    if (layer.cache.size() != 2 * half) {
      failProcessing("voice snapshot layer " + std::to_string(i) + " has " +
                     std::to_string(layer.cache.size()) + " floats, expected " +
                     std::to_string(2 * half));
    }
    if (splitKV) {
      auto keys = MLMultiArray::make(splitCacheShape(), MLMultiArrayDataType::float32);
      auto values = MLMultiArray::make(splitCacheShape(), MLMultiArrayDataType::float32);
      std::memcpy(keys->dataPointer(), layer.cache.data(), half * sizeof(float));
      std::memcpy(values->dataPointer(), layer.cache.data() + half, half * sizeof(float));
      state.caches.push_back(std::move(keys));
      state.vCaches->push_back(std::move(values));
    } else {
      auto both = MLMultiArray::make(combinedCacheShape(), MLMultiArrayDataType::float32);
      auto* data = static_cast<float*>(both->dataPointer());
      std::memcpy(data, layer.cache.data(), half * sizeof(float));
      // The values begin after the full capacity of the keys, not after seqLen positions: at float
      // 524288 in the target, but at `half` in the source. Copying the snapshot in one piece would
      // put them in the wrong place whenever seqLen is below 512.
      std::memcpy(data + kKvCapacity * kKvDim, layer.cache.data() + half, half * sizeof(float));
      state.caches.push_back(std::move(both));
    }
    state.positions.push_back(counterArray(static_cast<double>(layer.offset)));
  }
  return state;
}

// Each layer has its own counter, but they must agree, because a single number is used to judge
// the room left. A difference means the layers have not gone through the same steps, and it
// throws.
std::int64_t KVCacheState::currentPosition() const {
  if (positions.empty() || !positions.front()) {
    failProcessing("PocketTTS KV cache state has no position counters");
  }
  const std::int64_t first = counterPosition(*positions.front());
  for (std::size_t i = 1; i < positions.size(); ++i) {
    if (!positions[i] || counterPosition(*positions[i]) != first) {
      failProcessing("PocketTTS KV cache layer positions are inconsistent");
    }
  }
  return first;
}

// Copies the contents of the arrays, not just the references, so the copy shares no cache memory
// with the original. Each held array must be non-null, since it is dereferenced unchecked.
KVCacheState KVCacheState::deepCopy() const {
  KVCacheState copy;
  for (const auto& array : caches) copy.caches.push_back(copiedArray(*array));
  if (vCaches) {
    copy.vCaches.emplace();
    for (const auto& array : *vCaches) copy.vCaches->push_back(copiedArray(*array));
  }
  for (const auto& array : positions) copy.positions.push_back(copiedArray(*array));
  return copy;
}

// Adds references to the state's arrays under the models' input names: "k_cache0" and "v_cache0"
// for a split state, "cache0" for a combined one, and "position0" for both. A state with more
// layers than asked for is accepted and the rest are ignored.
void KVCacheState::addInputs(InputMap& inputs, std::size_t layerCount) const {
  if (caches.size() < layerCount || positions.size() < layerCount ||
      (vCaches && vCaches->size() < layerCount)) {
    failProcessing("PocketTTS KV cache holds " + std::to_string(caches.size()) +
                   " layers, the model needs " + std::to_string(layerCount));
  }
  for (std::size_t i = 0; i < layerCount; ++i) {
    const std::string index = std::to_string(i);
    if (vCaches) {
      inputs["k_cache" + index] = caches[i];
      inputs["v_cache" + index] = (*vCaches)[i];
    } else {
      inputs["cache" + index] = caches[i];
    }
    inputs["position" + index] = positions[i];
  }
}

// Takes over the arrays returned by a prediction as the state for the next one. The output names
// come from `keys`, which must belong to the model that produced `outputs`, as models may name
// their outputs differently.
void KVCacheState::update(const coreml::MLFeatureProvider& outputs, const PocketTtsLayerKeys& keys,
                          const std::string& modelName) {
  const std::size_t layers = keys.cacheKeys.size();
  if (keys.positionKeys.size() < layers || (keys.vCacheKeys && keys.vCacheKeys->size() < layers)) {
    failProcessing("Missing " + modelName + " position output: layer keys are incomplete");
  }
  // All the sizes are checked before the loop, so a mismatch in layer counts leaves the state as
  // it was.
  if (caches.size() < layers || positions.size() < layers ||
      (vCaches && vCaches->size() < layers)) {
    failProcessing("PocketTTS KV cache holds " + std::to_string(caches.size()) +
                   " layers, the model returns " + std::to_string(layers));
  }
  for (std::size_t j = 0; j < layers; ++j) {
    auto cache = outputArray(outputs, keys.cacheKeys[j]);
    if (!cache) failProcessing("Missing " + modelName + " cache output: " + keys.cacheKeys[j]);
    auto position = outputArray(outputs, keys.positionKeys[j]);
    if (!position)
      failProcessing("Missing " + modelName + " position output: " + keys.positionKeys[j]);
    caches[j] = std::move(cache);
    positions[j] = std::move(position);
    if (keys.vCacheKeys) {
      const auto& name = (*keys.vCacheKeys)[j];
      auto value = outputArray(outputs, name);
      if (!value) failProcessing("Missing " + modelName + " v-cache output: " + name);
      // When the keys list v-cache outputs they must be present, but a state without vCaches has
      // nowhere to hold them and drops them.
      if (vCaches) (*vCaches)[j] = std::move(value);
    }
  }
}

ArrayRef conditioningArray(std::span<const float> values, std::size_t offset, std::size_t count) {
  // The offset is tested first so that the subtraction cannot wrap. Of 3072 floats, offset 2048
  // with count 1024 is accepted and offset 2049 is not.
  if (offset > values.size() || count > values.size() - offset) {
    failProcessing("conditioning slice [" + std::to_string(offset) + ", +" + std::to_string(count) +
                   ") lies outside " + std::to_string(values.size()) + " floats");
  }
  auto array =
      MLMultiArray::make({1, 1, static_cast<std::int64_t>(count)}, MLMultiArrayDataType::float32);
  if (count > 0) std::memcpy(array->dataPointer(), values.data() + offset, count * sizeof(float));
  return array;
}

std::pair<ArrayRef, float*> zeroedFloatArray(const std::vector<std::int64_t>& shape) {
  auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
  // The raw pointer is read before the array is moved into the pair; it stays usable only while
  // the array is alive. No fill is done here, so the zeros have to come from MLMultiArray::make.
  auto* data = static_cast<float*>(array->dataPointer());
  return {std::move(array), data};
}

ArrayRef rowCopy(const MLMultiArray& source, std::int64_t count) {
  if (count < 0 || source.count() < count) {
    failProcessing("model output holds " + std::to_string(source.count()) +
                   " values, expected at least " + std::to_string(count));
  }
  // The width is at least 1, so a count of 0 still yields a one-element array.
  auto array =
      MLMultiArray::make({1, std::max<std::int64_t>(count, 1)}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(array->dataPointer());
  // The direct copy needs both conditions: another element type would be misread as float, and a
  // strided array would bring in its padding. Otherwise each value is read and converted singly.
  if (source.dataType() == MLMultiArrayDataType::float32 && source.isContiguous()) {
    std::memcpy(out, source.dataPointer(), static_cast<std::size_t>(count) * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<float>(source.number(i));
  }
  return array;
}

// Feeds `count` vectors to the batch model, up to 256 per run. For 300 vectors it runs twice, with
// valid_len 256 and then 44. The second run continues from the caches and positions returned by
// the first, so the runs cannot be reordered or run in parallel.
void runCondPrefill(std::span<const float> embeddings, std::int64_t count, KVCacheState& state,
                    const coreml::MLModel& model, const PocketTtsLayerKeys& keys) {
  if (count < 1) return;
  // Checks the whole count before the first run, so a request that does not fit changes nothing.
  checkKVCapacity(state.currentPosition(), count);
  const std::int64_t chunkMax = PocketTtsConstants::condPrefillMaxTokens;
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t n = std::min(count - done, chunkMax);
    // The input keeps its full 256 rows even for a short last chunk; valid_len tells the model how
    // many count. The array is made anew each time, so no rows are left over from the previous
    // chunk.
    auto [conditioning, data] = zeroedFloatArray({1, chunkMax, kKvDim});
    const std::size_t start = static_cast<std::size_t>(done * kKvDim);
    // If `embeddings` is shorter than `count` vectors, the missing floats stay zero instead of
    // being read past the end.
    if (start < embeddings.size()) {
      const std::size_t take =
          std::min(static_cast<std::size_t>(n * kKvDim), embeddings.size() - start);
      std::memcpy(data, embeddings.data() + start, take * sizeof(float));
    }
    InputMap inputs{{"conditioning", conditioning},
                    {"valid_len", counterArray(static_cast<double>(n))}};
    state.addInputs(inputs, keys.cacheKeys.size());
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
    if (!outputs) failProcessing("cond_prefill returned no outputs");
    state.update(*outputs, keys, "cond_prefill");
    done += n;
  }
}

// Advances the state by exactly one vector of 1024 floats; the slower counterpart of
// runCondPrefill for when no batch model is used.
void runCondStep(std::span<const float> vector, KVCacheState& state, const coreml::MLModel& model,
                 const PocketTtsLayerKeys& keys) {
  checkKVCapacity(state.currentPosition(), 1);
  if (vector.size() != static_cast<std::size_t>(kKvDim)) {
    failProcessing("conditioning vector has " + std::to_string(vector.size()) +
                   " floats, expected " + std::to_string(kKvDim));
  }
  InputMap inputs{{"conditioning", conditioningArray(vector, 0, vector.size())}};
  state.addInputs(inputs, keys.cacheKeys.size());
  const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
  if (!outputs) failProcessing("cond_step returned no outputs");
  state.update(*outputs, keys, "cond_step");
}

// Runs one generation step and returns the transformer output with the end-of-speech logit as it
// stands; comparing it with a threshold is left to the caller.
FlowLMStepResult runFlowLMStep(const ArrayRef& sequence, const ArrayRef& bosEmb,
                               const coreml::MLModel& model, KVCacheState& state,
                               const PocketTtsLayerKeys& keys) {
  checkKVCapacity(state.currentPosition(), 1);
  if (!keys.transformerOut || !keys.eosLogit) {
    failProcessing("flowlm_step layer keys missing transformer/eos outputs");
  }
  InputMap inputs{{"sequence", sequence}};
  // bos_emb is passed only to models whose keys list no v-cache outputs, that is, the
  // combined-cache form.
  if (!keys.vCacheKeys) inputs["bos_emb"] = bosEmb;
  state.addInputs(inputs, keys.cacheKeys.size());
  const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
  if (!outputs) failProcessing("flowlm_step returned no outputs");
  auto transformer = outputArray(*outputs, *keys.transformerOut);
  if (!transformer) failProcessing("Missing flowlm_step transformer output");
  // This and the logit check come before the update, so an unusable output throws while the state
  // still holds the caches from before the step.
  if (transformer->count() < kKvDim) {
    failProcessing("flowlm_step transformer output holds " + std::to_string(transformer->count()) +
                   " values, expected " + std::to_string(kKvDim));
  }
  const auto eos = outputArray(*outputs, *keys.eosLogit);
  if (!eos || eos->count() < 1) failProcessing("Missing flowlm_step EOS logit");
  const float eosLogit = static_cast<float>(eos->number(0));
  state.update(*outputs, keys, "flowlm_step");
  return {std::move(transformer), eosLogit};
}

// Builds the state from which speech generation starts. The order is fixed: the voice first, then
// the text, since each vector is placed at the next position. A snapshot takes precedence over an
// audio prompt; with neither, the text starts at position 0.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voice,
                            const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice,
                            const coreml::MLModel& condModel,
                            const PocketTtsLayerKeys& condLayerKeys,
                            const coreml::MLModel* condPrefillModel,
                            const PocketTtsLayerKeys* condPrefillLayerKeys, bool useCondPrefill) {
  // Layer count and cache layout are taken from the single-step model's keys even when the batch
  // model does the work, so both models must share them.
  const int layers = static_cast<int>(condLayerKeys.cacheKeys.size());
  const bool split = condLayerKeys.vCacheKeys.has_value();
  // Batching needs the flag, the model and its keys together; if one is missing, the same vectors
  // go through the single-step model.
  const bool batched = useCondPrefill && condPrefillLayerKeys && condPrefillModel;
  KVCacheState state;
  if (voice.cacheSnapshot) {
    state = KVCacheState::restored(*voice.cacheSnapshot, layers, split);
  } else {
    state = KVCacheState::makeEmpty(layers, split);
    // A cloned voice is prefilled as the bos_before_voice vector followed by its prompt frames. A
    // prompt of 125 frames therefore takes 126 positions, leaving 386 of the 512 for text and
    // speech.
    if (voice.promptLength >= 1) {
      if (!bosBeforeVoice) {
        failProcessing(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download "
            "the language pack to get constants_bin/bos_before_voice.bin.");
      }
      if (bosBeforeVoice->size() != static_cast<std::size_t>(kKvDim)) {
        failProcessing("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) +
                       " floats, expected " + std::to_string(kKvDim));
      }
      const std::size_t promptFloats = static_cast<std::size_t>(voice.promptLength) * kKvDim;
      // The first half keeps the length within the cache; the second keeps the span below inside
      // the stored prompt. Floats beyond promptLength frames are ignored.
      if (voice.promptLength > kKvCapacity || voice.audioPrompt.size() < promptFloats) {
        failProcessing("voice audio prompt holds " + std::to_string(voice.audioPrompt.size()) +
                       " floats, expected " + std::to_string(voice.promptLength) + " frames of " +
                       std::to_string(kKvDim));
      }
      const std::span<const float> prompt(voice.audioPrompt.data(), promptFloats);
      if (batched) {
        std::vector<float> flat(*bosBeforeVoice);
        flat.insert(flat.end(), prompt.begin(), prompt.end());
        runCondPrefill(flat, voice.promptLength + 1, state, *condPrefillModel,
                       *condPrefillLayerKeys);
      } else {
        runCondStep(*bosBeforeVoice, state, condModel, condLayerKeys);
        for (std::int64_t f = 0; f < voice.promptLength; ++f) {
          runCondStep(prompt.subspan(static_cast<std::size_t>(f * kKvDim), kKvDim), state,
                      condModel, condLayerKeys);
        }
      }
    }
  }
  if (!textEmbeddings.empty()) {
    if (batched) {
      std::vector<float> flat;
      flat.reserve(textEmbeddings.size() * kKvDim);
      for (const auto& row : textEmbeddings) {
        // runCondPrefill sees one flat array, where a row of the wrong length would shift all rows
        // after it. The single-step path needs no such test here, as runCondStep checks each
        // vector.
        if (row.size() != static_cast<std::size_t>(kKvDim)) {
          failProcessing("text embedding has " + std::to_string(row.size()) + " floats, expected " +
                         std::to_string(kKvDim));
        }
        flat.insert(flat.end(), row.begin(), row.end());
      }
      runCondPrefill(flat, static_cast<std::int64_t>(textEmbeddings.size()), state,
                     *condPrefillModel, *condPrefillLayerKeys);
    } else {
      for (const auto& row : textEmbeddings) runCondStep(row, state, condModel, condLayerKeys);
    }
  }
  // Used for the log line alone, so a state without counters is shown as 0 here, where
  // currentPosition would throw.
  const std::int64_t position = state.positions.empty() || !state.positions.front()
                                    ? 0
                                    : static_cast<std::int64_t>(state.positions.front()->number(0));
  generationLogger().info("KV cache prefilled to position " + std::to_string(position));
  return state;
}

}  // namespace PocketTtsSynthesizer
}  // namespace drovan
