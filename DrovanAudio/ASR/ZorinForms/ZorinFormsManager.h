#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLModelDescription.h"

namespace drovan {

struct ZorinFormsResult {
  int selectedIndex = 0;
  std::string selectedOption;
  std::vector<float> probabilities;     // softmax of `logits`, computed here
  std::vector<float> rawProbabilities;  // the model's own, for the given options
  std::vector<float> logits;
  bool contextWasTruncated = false;
  std::vector<int> truncatedOptionIndices;
};

// Picks the most likely of 2 to 32 text options for a context with one model fed UTF-8
// bytes shifted by one (0 pads). Every output is checked before it is trusted; the option
// probabilities are recomputed from the logits. One call at a time.
class ZorinFormsManager {
 public:
  using path = std::filesystem::path;

  static constexpr int contextByteLimit = 224;
  static constexpr int optionByteLimit = 96;
  static constexpr int maximumOptions = 32;

  struct EncodedInputs {
    std::array<std::int32_t, contextByteLimit> contextIds{};
    std::array<std::int32_t, maximumOptions * optionByteLimit> optionIds{};
    std::array<std::int32_t, maximumOptions> optionMask{};
    bool contextTruncated = false;
    std::vector<int> truncatedOptionIndices;
  };
  struct Interpretation {
    int selectedIndex = 0;
    std::vector<float> probabilities, rawProbabilities, logits;
  };

  // Throws ZorinFormsError.invalidModel unless the model meets the contract.
  explicit ZorinFormsManager(std::shared_ptr<coreml::MLModel> model);

  // The hub's model in "zorin-forms" under `cacheDirectory` (the toolkit's models directory
  // by default), with the hub's own recovery.
  static std::unique_ptr<ZorinFormsManager> load(
      const std::optional<path>& cacheDirectory = std::nullopt,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
      const DownloadProgressHandler& progressHandler = {});
  // A local ".mlmodelc", or a ".mlpackage" compiled first (its temporary copy removed
  // either way). A name of its own: a folder alone would otherwise pick the hub's loader.
  static std::unique_ptr<ZorinFormsManager> loadFrom(const path& from,
                                                     coreml::MLComputeUnits computeUnits);

  ZorinFormsResult score(const std::string& context, const std::vector<std::string>& options);

  static void validateModelDescription(const coreml::MLModelDescription& description);
  static EncodedInputs encodeInputs(const std::string& context,
                                    const std::vector<std::string>& options);
  // `logits` and `probabilities` as the model gave them (32 values each expected).
  static Interpretation interpretOutputs(const std::vector<float>& logits,
                                         const std::vector<float>& probabilities,
                                         std::size_t optionCount);

 private:
  std::shared_ptr<coreml::MLModel> model_;
  std::mutex mutex_;
};

}  // namespace drovan
