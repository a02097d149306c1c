#pragma once

#include <memory>
#include <set>
#include <string>

#include "coreml/MLFeatureProvider.h"

namespace coreml {
class MLMultiArray;
}

namespace drovan {

// The unified encoders' inputs: "mel" float32 [1, nMels, frames], "mel_length" int32 [1] and,
// for the multilingual family only, "prompt_id" int32 [1]. Any other name has no value.
class UnifiedEncoderFeatureProvider final : public coreml::MLFeatureProvider {
 public:
  UnifiedEncoderFeatureProvider(std::shared_ptr<coreml::MLMultiArray> mel,
                                std::shared_ptr<coreml::MLMultiArray> melLength,
                                std::shared_ptr<coreml::MLMultiArray> promptId);

  std::set<std::string> featureNames() const override;
  std::shared_ptr<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

 private:
  std::shared_ptr<coreml::MLFeatureValue> mel_, melLength_, promptId_;
};

}  // namespace drovan
