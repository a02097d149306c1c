#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace coreml {
class MLModel;
struct MLModelDescription;
}  // namespace coreml

namespace drovan {

// Which outputs of a PocketTTS transformer model (conditioner, prefill, flow-LM step) carry
// each layer's updated cache and position, and the flow-LM step's transformer output and
// end-of-speech logit. Built once per loaded model; read-only afterwards.
struct PocketTtsLayerKeys {
  class DiscoveryError : public platform::Error {
   public:
    enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
    static DiscoveryError shapeMismatch(const std::string& modelName, std::int64_t expectedLayers,
                                        std::int64_t actualCaches);
    static DiscoveryError positionMismatch(const std::string& modelName, std::int64_t cacheCount,
                                           std::int64_t positionCount);
    static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer,
                                               bool hasEos);
    Kind errorCase() const noexcept { return kind_; }

   private:
    DiscoveryError(Kind kind, std::string description);
    Kind kind_;
  };

  // One per layer: the combined key/value cache, or the key cache when vCacheKeys is set.
  std::vector<std::string> cacheKeys;
  std::optional<std::vector<std::string>> vCacheKeys;
  std::vector<std::string> positionKeys;
  std::optional<std::string> transformerOut;  // flow-LM step only
  std::optional<std::string> eosLogit;        // flow-LM step only

  // By output shape, for models with one combined cache per layer: [2, 1, 512, 16, 64]
  // caches sorted by their "new_cache_N_" number, [1] positions by their trailing number.
  static PocketTtsLayerKeys discover(const coreml::MLModelDescription& description, bool flowLM,
                                     std::int64_t expectedLayers, const std::string& modelName);
  static PocketTtsLayerKeys discover(const coreml::MLModel& model, bool flowLM,
                                     std::int64_t expectedLayers, const std::string& modelName);
  // The fixed names of models with separate key and value caches.
  static PocketTtsLayerKeys splitCache(std::int64_t layers, bool flowLM);

  bool operator==(const PocketTtsLayerKeys&) const = default;
};

// Names ordered by a numeric key, keyless names last, ties by name. The trailing-number key
// is the run of digits at the end of a name.
void sortByTrailingNumber(std::vector<std::string>& names);

}  // namespace drovan
