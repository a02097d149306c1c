/*
 * Creates the set of three arrays an encoder's caches start from, and reads such a set back out of
 * a model output by feature name. Neither path keeps state between calls; the caller holds the
 * returned set.
 */
#include "ASR/Streaming/EncoderCacheManager.h"

#include "Shared/ML/FeatureArrays.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

std::shared_ptr<coreml::MLMultiArray> EncoderCacheManager::createZeroArray(
    const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType) {
  return coreml::MLMultiArray::make(shape, dataType);  // every byte cleared
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
  using coreml::MLMultiArrayDataType;
  Caches caches;
  caches.channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
  caches.time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
  caches.len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
  return caches;
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(
    const coreml::MLFeatureProvider& output, const std::string& channelKey,
    const std::string& timeKey, const std::string& lenKey) {
  // The arrays are assigned by position, so this order must match the member order of Caches; all
  // three come from the same call, so a swap would still compile.
  return {ml::arrayFeature(output, channelKey), ml::arrayFeature(output, timeKey),
          ml::arrayFeature(output, lenKey)};
}

}  // namespace drovan
