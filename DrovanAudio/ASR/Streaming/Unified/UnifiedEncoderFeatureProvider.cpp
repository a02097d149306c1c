/*
 * Hands the encoder its input arrays by name, wrapping each one once at construction so that
 * repeated lookups return the same feature value.
 */
#include "ASR/Streaming/Unified/UnifiedEncoderFeatureProvider.h"

#include "coreml/MLFeatureValue.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(
    std::shared_ptr<coreml::MLMultiArray> mel, std::shared_ptr<coreml::MLMultiArray> melLength,
    std::shared_ptr<coreml::MLMultiArray> promptId)
    : mel_(coreml::MLFeatureValue::make(std::move(mel))),
      melLength_(coreml::MLFeatureValue::make(std::move(melLength))),
      promptId_(promptId ? coreml::MLFeatureValue::make(std::move(promptId)) : nullptr) {}

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const {
  std::set<std::string> names = {"mel", "mel_length"};
  // The name is listed only when a prompt was given, which keeps this set in step with
  // featureValue.
  if (promptId_) names.insert("prompt_id");
  return names;
}

std::shared_ptr<coreml::MLFeatureValue> UnifiedEncoderFeatureProvider::featureValue(
    const std::string& name) const {
  if (name == "mel") return mel_;
  if (name == "mel_length") return melLength_;
  // Null without a prompt, the same answer as for an unknown name.
  if (name == "prompt_id") return promptId_;
  return nullptr;
}

}  // namespace drovan
