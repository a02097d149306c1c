#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
}  // namespace coreml

namespace drovan {

struct PocketTtsLayerKeys;
struct PocketTtsVoiceCacheSnapshot;
struct PocketTtsVoiceData;

// Reproducible 64-bit generator (xoshiro256**, seeded through SplitMix64) behind the flow
// decoder's noise. The same seed always gives the same sequence.
class SeededRNG {
 public:
  using result_type = std::uint64_t;
  explicit SeededRNG(std::uint64_t seed) noexcept;
  // Seeded from the system's random source.
  static SeededRNG fromSystemRandom();

  std::uint64_t next() noexcept;
  // A value below `upperBound` without modulo bias; a zero bound is a programming error and
  // yields 0.
  std::uint32_t next(std::uint32_t upperBound) noexcept;

  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return ~result_type{0}; }
  result_type operator()() noexcept { return next(); }

  const std::array<std::uint64_t, 4>& state() const noexcept { return state_; }

 private:
  std::array<std::uint64_t, 4> state_{};
};

namespace PocketTtsSynthesizer {

using ArrayRef = std::shared_ptr<coreml::MLMultiArray>;
using InputMap = std::map<std::string, ArrayRef>;

// The flow language model's per-layer key/value caches and position counters. Copying it
// shares the arrays; deepCopy() does not.
struct KVCacheState {
  // Split layout: each layer's key cache [1, 512, 16, 64]; combined layout: keys and values
  // stacked in one [2, 1, 512, 16, 64] array.
  std::vector<ArrayRef> caches;
  // Split layout only: each layer's value cache.
  std::optional<std::vector<ArrayRef>> vCaches;
  // Float [1] per layer: the positions already filled.
  std::vector<ArrayRef> positions;

  static KVCacheState makeEmpty(int layerCount, bool splitKV);
  static KVCacheState restored(const PocketTtsVoiceCacheSnapshot& snapshot, int layerCount,
                               bool splitKV);

  std::int64_t currentPosition() const;
  KVCacheState deepCopy() const;
  void addInputs(InputMap& inputs, std::size_t layerCount) const;
  void update(const coreml::MLFeatureProvider& outputs, const PocketTtsLayerKeys& keys,
              const std::string& modelName);
};

void checkKVCapacity(std::int64_t position, std::int64_t additional);

// count × 1024 floats (at least that many) conditioning the state, 256 per model call.
void runCondPrefill(std::span<const float> embeddings, std::int64_t count, KVCacheState& state,
                    const coreml::MLModel& model, const PocketTtsLayerKeys& keys);
// One conditioning vector of 1024 floats through "cond_step".
void runCondStep(std::span<const float> vector, KVCacheState& state, const coreml::MLModel& model,
                 const PocketTtsLayerKeys& keys);

struct FlowLMStepResult {
  ArrayRef transformerOut;
  float eosLogit = 0.0f;
};
FlowLMStepResult runFlowLMStep(const ArrayRef& sequence, const ArrayRef& bosEmb,
                               const coreml::MLModel& model, KVCacheState& state,
                               const PocketTtsLayerKeys& keys);

// A fresh cache holding the voice's conditioning followed by the text tokens.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voice,
                            const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice,
                            const coreml::MLModel& condModel,
                            const PocketTtsLayerKeys& condLayerKeys,
                            const coreml::MLModel* condPrefillModel,
                            const PocketTtsLayerKeys* condPrefillLayerKeys, bool useCondPrefill);

// Float32 [1, 1, count] of values[offset, offset + count).
ArrayRef conditioningArray(std::span<const float> values, std::size_t offset, std::size_t count);
// Zero-filled float32 array with its data.
std::pair<ArrayRef, float*> zeroedFloatArray(const std::vector<std::int64_t>& shape);
// Float32 [1, count] of the source's first count values, read by the source's element type.
ArrayRef rowCopy(const coreml::MLMultiArray& source, std::int64_t count);

}  // namespace PocketTtsSynthesizer
}  // namespace drovan
