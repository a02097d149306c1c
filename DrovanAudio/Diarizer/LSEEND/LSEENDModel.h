#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Diarizer/LSEEND/LSEENDMetadata.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

class LSEENDInput;

// One loaded LS-EEND model with the geometry it carries in its creator-defined metadata
// ("config", a JSON object in snake or camel case). Immutable after loading; predictions on
// one model are serialized because each rewrites the state and output arrays of its input.
//
// Errors: Core ML load and prediction errors as they come; LSEENDError::initializationFailed
// for missing or unusable metadata or a model missing after download; the JSON decoder's
// error for malformed metadata; LSEENDError::inferenceFailed for an output whose rows are
// not contiguous.
class LSEENDModel {
 public:
  static std::shared_ptr<LSEENDModel> load(const std::filesystem::path& modelURL,
                                           coreml::MLComputeUnits computeUnits);

  // Finds the variant's compiled model under the cache directory (default: the shared
  // models folder), downloading only that model's folder when it is missing.
  static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
      ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
      const DownloadProgressHandler& progressHandler = {});
  // Where loadFromHuggingFace looks for the model under a base folder.
  static std::filesystem::path modelPath(const std::filesystem::path& base,
                                         ModelNames::LSEEND::Variant variant,
                                         ModelNames::LSEEND::StepSize stepSize);

  LSEENDModel(std::shared_ptr<coreml::MLModel> model, LSEENDMetadata metadata);

  const LSEENDMetadata& metadata() const noexcept { return metadata_; }
  const std::shared_ptr<coreml::MLModel>& model() const noexcept { return model_; }

  // Runs one chunk; returns the rows after the input's warm-up, frame-major, maxSpeakers
  // values each (empty when the warm-up covers the chunk; the state still advances).
  std::vector<float> predict(LSEENDInput& input) const;

 private:
  std::shared_ptr<coreml::MLModel> model_;
  LSEENDMetadata metadata_;
  mutable std::mutex lock_;
};

}  // namespace drovan
