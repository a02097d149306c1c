/*
 * Runs one encoder prediction from raw samples to checked output. The window goes through the mel
 * extractor, the resulting arrays are wrapped as named inputs, and the predictor runs the model.
 * The outputs are then tested for presence, element type and shape before the frame count is read,
 * so a returned step can be indexed without repeating those tests.
 */
#include "ASR/Streaming/Unified/UnifiedEncoderStep.h"

#include <algorithm>

#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/StreamingArrays.h"
#include "ASR/Streaming/Unified/UnifiedEncoderFeatureProvider.h"
#include "ASR/Streaming/Unified/UnifiedMelExtractor.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

UnifiedEncoderStep UnifiedEncoderStep::run(const coreml::MLModel& encoder,
                                           ModelPredictor& predictor,
                                           const UnifiedMelExtractor& melExtractor,
                                           std::span<const float> window, std::int64_t validSamples,
                                           const std::shared_ptr<coreml::MLMultiArray>& promptId) {
  auto features = melExtractor.extract(window, validSamples);
  const UnifiedEncoderFeatureProvider input(std::move(features.mel), std::move(features.melLength),
                                            promptId);
  UnifiedEncoderStep step;
  step.output = predictor.predict(encoder, input, "encoder");
  step.encoder = ml::arrayFeature(*step.output, "encoder");
  const auto length = ml::arrayFeature(*step.output, "encoder_length");
  if (!step.encoder || !length) {
    throw ASRError::processingFailed("Unified encoder failed to produce output");
  }
  streaming::requireFloatType(*step.encoder, "encoder");
  // The channel count must be at least 1, but T may be 0; the clamp below then gives 0 valid
  // frames.
  const auto& shape = step.encoder->shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1) {
    throw ASRError::processingFailed("Model output \"encoder\" has shape " + ml::shapeText(shape) +
                                     "; expected [1, channels, frames]");
  }
  const std::int64_t reported = streaming::firstInt32(*length, "encoder_length");
  // The model's own count is not relied on as an index limit: with T = 96, a reported 97 becomes
  // 96 and a reported -1 becomes 0.
  step.validFrames = std::clamp<std::int64_t>(reported, 0, shape[2]);
  return step;
}

}  // namespace drovan
