#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ASR/Streaming/Unified/UnifiedConfig.h"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

class ModelPredictor;

// Greedy transducer decoding of the unified models: walks encoder frames, running the
// prediction network ("decoder": "targets", "target_length", "h_in", "c_in" to "decoder",
// "h_out", "c_out") and the single-step joint ("encoder_step", "decoder_step" to "token_id"
// and optionally "token_prob") until the joint says blank, at most `maxSymbolsPerFrame` tokens
// a frame. Successive decode calls continue one hypothesis.
//
// Every model output is checked before it is read: the encoder output must be a float32 or
// float16 (widened) [1, D, T] array, "token_id" a non-empty int32 array, "token_prob" a
// non-empty float array when present, the states float arrays of the state's size; anything
// else is ASRError.processingFailed. A failed decode leaves the state as it was.
//
// Not locked: owned and used by one recognizer inside its own lock.
class UnifiedRnntDecoder {
 public:
  struct Emission {
    std::int64_t token = 0;
    // Encoder frame index plus the caller's offset.
    std::int64_t frame = 0;
    // The joint's probability for the token, 0 when the model gives none.
    float prob = 0;
    friend bool operator==(const Emission&, const Emission&) = default;
  };

  // ASRError.processingFailed when `blankIdx` does not fit 32 bits or the state sizes are not
  // positive.
  UnifiedRnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                     std::shared_ptr<coreml::MLModel> jointDecisionModel, UnifiedConfig config,
                     std::shared_ptr<ModelPredictor> predictor = nullptr);

  // Zero states and the blank as last token.
  void reset();
  // Decodes frames [frameBegin, frameEnd) of `encoderOutput`; a range outside its frames is
  // ASRError.processingFailed.
  std::vector<Emission> decode(const coreml::MLMultiArray& encoderOutput, std::int64_t frameBegin,
                               std::int64_t frameEnd, std::int64_t frameOffset);

  std::int32_t lastToken() const { return lastToken_; }
  const UnifiedConfig& config() const { return config_; }

 private:
  struct Step {
    std::shared_ptr<coreml::MLMultiArray> decoderOut, hOut, cOut;
  };
  Step decoderStep(std::int32_t token, const std::shared_ptr<coreml::MLMultiArray>& h,
                   const std::shared_ptr<coreml::MLMultiArray>& c) const;
  std::shared_ptr<coreml::MLMultiArray> makeZeroState() const;
  std::shared_ptr<coreml::MLMultiArray> checkedState(
      const std::shared_ptr<coreml::MLMultiArray>& array, const char* name) const;

  std::shared_ptr<coreml::MLModel> decoderModel_;
  std::shared_ptr<coreml::MLModel> jointDecisionModel_;
  UnifiedConfig config_;
  std::shared_ptr<ModelPredictor> predictor_;
  std::shared_ptr<coreml::MLMultiArray> hState_;
  std::shared_ptr<coreml::MLMultiArray> cState_;
  std::int32_t lastToken_ = 0;
};

}  // namespace drovan
