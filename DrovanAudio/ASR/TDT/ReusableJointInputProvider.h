#pragma once

#include <memory>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// Hands the two step buffers to the joint network without copying; the decoder rewrites
// the buffers before every prediction, so the joint always reads their current contents.
class ReusableJointInputProvider : public coreml::MLFeatureProvider {
 public:
  ReusableJointInputProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                             std::shared_ptr<coreml::MLMultiArray> decoderStep);

  std::set<std::string> featureNames() const override;
  std::shared_ptr<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

  const std::shared_ptr<coreml::MLMultiArray>& encoderStep() const { return encoderStep_; }
  const std::shared_ptr<coreml::MLMultiArray>& decoderStep() const { return decoderStep_; }

 private:
  std::shared_ptr<coreml::MLMultiArray> encoderStep_;
  std::shared_ptr<coreml::MLMultiArray> decoderStep_;
  std::shared_ptr<coreml::MLFeatureValue> encoderValue_;
  std::shared_ptr<coreml::MLFeatureValue> decoderValue_;
};

}  // namespace drovan
