#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLMultiArrayDataType.h"

namespace coreml {
class MLFeatureProvider;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

// Zero encoder caches of the cache-aware streaming encoders, and the updated caches picked
// out of a prediction. Errors: the array allocation's (coreml::MLModelError for a shape
// with a dimension below 1 or one that overflows).
struct EncoderCacheManager {
  struct CacheConfig {
    std::vector<std::int64_t> channelShape;
    std::vector<std::int64_t> timeShape;
    std::vector<std::int64_t> lenShape;
  };
  struct Caches {
    std::shared_ptr<coreml::MLMultiArray> channel;
    std::shared_ptr<coreml::MLMultiArray> time;
    std::shared_ptr<coreml::MLMultiArray> len;
  };

  static std::shared_ptr<coreml::MLMultiArray> createZeroArray(
      const std::vector<std::int64_t>& shape, coreml::MLMultiArrayDataType dataType);
  // Float32 channel and time caches and an int32 length cache, all zero.
  static Caches createInitialCaches(const CacheConfig& config);
  // Each named output's array, or null when it is absent or not an array.
  static Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output,
                                        const std::string& channelKey, const std::string& timeKey,
                                        const std::string& lenKey);
};

}  // namespace drovan
