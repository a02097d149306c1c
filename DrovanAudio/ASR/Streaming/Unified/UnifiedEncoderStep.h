#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

class ModelPredictor;
struct UnifiedMelExtractor;

// One unified encoder prediction over a zero-padded window, its outputs checked before use.
struct UnifiedEncoderStep {
  std::shared_ptr<coreml::MLFeatureProvider> output;
  // "encoder": float32 or float16, [1, D, T] with D ≥ 1.
  std::shared_ptr<coreml::MLMultiArray> encoder;
  // min(T, "encoder_length"[0]), never negative.
  std::int64_t validFrames = 0;

  // `window` holds exactly the extractor's windowSamples samples, real audio first;
  // `promptId` is the multilingual family's int32 [1] prompt or null. Without "encoder" or
  // "encoder_length": ASRError.processingFailed("Unified encoder failed to produce output");
  // an "encoder" of another element type or shape, or an "encoder_length" that is not a
  // non-empty int32 array: ASRError.processingFailed naming the output.
  static UnifiedEncoderStep run(const coreml::MLModel& encoder, ModelPredictor& predictor,
                                const UnifiedMelExtractor& melExtractor,
                                std::span<const float> window, std::int64_t validSamples,
                                const std::shared_ptr<coreml::MLMultiArray>& promptId);
};

}  // namespace drovan
