#pragma once

#include <memory>

#include "ASR/TDT/TdtDecoderState.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// The prediction network's inputs for a whole decoder call: "targets" and "target_length"
// are fixed buffers the decoder rewrites, "h_in" and "c_in" are the state's current arrays.
// Nothing is allocated per prediction unless the state's arrays are replaced.
class ReusableDecoderInputProvider : public coreml::MLFeatureProvider {
 public:
  explicit ReusableDecoderInputProvider(const TdtDecoderState& state);

  // Writes the token the next prediction is fed.
  void setTarget(int token);

  std::set<std::string> featureNames() const override;
  std::shared_ptr<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

 private:
  // The value for one state array, remade only when the state holds another array.
  const std::shared_ptr<coreml::MLFeatureValue>& stateValue(
      const std::shared_ptr<coreml::MLMultiArray>& array,
      std::shared_ptr<coreml::MLMultiArray>& seen,
      std::shared_ptr<coreml::MLFeatureValue>& value) const;

  const TdtDecoderState& state_;
  std::shared_ptr<coreml::MLMultiArray> targets_;
  std::shared_ptr<coreml::MLFeatureValue> targetsValue_;
  std::shared_ptr<coreml::MLFeatureValue> targetLengthValue_;
  mutable std::shared_ptr<coreml::MLMultiArray> hiddenSeen_, cellSeen_;
  mutable std::shared_ptr<coreml::MLFeatureValue> hiddenValue_, cellValue_;
};

}  // namespace drovan
