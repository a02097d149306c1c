/*
 * Serves the joint network's two inputs by name, wrapping each step buffer once at construction;
 * an unknown name gives null.
 */
#include "ASR/TDT/ReusableJointInputProvider.h"

namespace drovan {

// The values are made from the members, since the parameters have been moved from by then. This
// needs the arrays to stay declared before the values in the class.
ReusableJointInputProvider::ReusableJointInputProvider(
    std::shared_ptr<coreml::MLMultiArray> encoderStep,
    std::shared_ptr<coreml::MLMultiArray> decoderStep)
    : encoderStep_(std::move(encoderStep)),
      decoderStep_(std::move(decoderStep)),
      encoderValue_(coreml::MLFeatureValue::make(encoderStep_)),
      decoderValue_(coreml::MLFeatureValue::make(decoderStep_)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const {
  return {"decoder_step", "encoder_step"};
}

std::shared_ptr<coreml::MLFeatureValue> ReusableJointInputProvider::featureValue(
    const std::string& name) const {
  if (name == "encoder_step") return encoderValue_;
  if (name == "decoder_step") return decoderValue_;
  return nullptr;
}

}  // namespace drovan
