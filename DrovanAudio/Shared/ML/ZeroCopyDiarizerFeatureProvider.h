#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coreml/MLFeatureProvider.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// The diarization models' zero-copy provider: as ZeroCopyFeatureProvider, with chaining
// that adds further features and a batch maker.
class ZeroCopyDiarizerFeatureProvider : public coreml::MLFeatureProvider {
 public:
  using Features = std::map<std::string, std::shared_ptr<coreml::MLFeatureValue>>;

  explicit ZeroCopyDiarizerFeatureProvider(Features features);

  std::set<std::string> featureNames() const override;
  std::shared_ptr<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

  // The additional features plus the source's `outputName` value under `inputName` (which
  // wins over an additional feature of that name); null when the source lacks the output.
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
      const coreml::MLFeatureProvider& from, const std::string& outputName,
      const std::string& inputName, const Features& additionalFeatures = {});

  // One provider per position up to the shorter list, each holding "waveform" and "mask".
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);

  const Features features;
};

}  // namespace drovan
