/*
 * Serves the prediction network's four inputs by name from objects kept across predictions. The
 * token array is wrapped once and setTarget writes into it, while the state arrays are looked up
 * at each request through a reference to the decoder state, which must therefore outlive the
 * provider.
 */
#include "ASR/TDT/ReusableDecoderInputProvider.h"

#include "Shared/ML/FeatureArrays.h"

namespace drovan {

ReusableDecoderInputProvider::ReusableDecoderInputProvider(const TdtDecoderState& state)
    : state_(state),
      targets_(coreml::MLMultiArray::make({1, 1}, coreml::MLMultiArrayDataType::int32)) {
  targetsValue_ = coreml::MLFeatureValue::make(targets_);
  targetLengthValue_ = coreml::MLFeatureValue::make(ml::int32Scalar(1));
}

void ReusableDecoderInputProvider::setTarget(int token) {
  *static_cast<std::int32_t*>(targets_->dataPointer()) = token;
}

std::set<std::string> ReusableDecoderInputProvider::featureNames() const {
  return {"c_in", "h_in", "target_length", "targets"};
}

const std::shared_ptr<coreml::MLFeatureValue>& ReusableDecoderInputProvider::stateValue(
    const std::shared_ptr<coreml::MLMultiArray>& array, std::shared_ptr<coreml::MLMultiArray>& seen,
    std::shared_ptr<coreml::MLFeatureValue>& value) const {
  // Compares addresses, not contents. seen keeps the earlier array alive, so a new array cannot
  // turn up at the same address and be mistaken for it.
  if (array != seen || !value) {
    value = coreml::MLFeatureValue::make(array);
    seen = array;
  }
  return value;
}

std::shared_ptr<coreml::MLFeatureValue> ReusableDecoderInputProvider::featureValue(
    const std::string& name) const {
  if (name == "targets") return targetsValue_;
  if (name == "target_length") return targetLengthValue_;
  if (name == "h_in") return stateValue(state_.hiddenState, hiddenSeen_, hiddenValue_);
  if (name == "c_in") return stateValue(state_.cellState, cellSeen_, cellValue_);
  return nullptr;
}

}  // namespace drovan
