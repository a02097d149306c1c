/*
 * Opens the Core ML functions that one pack needs for the chosen precision. The bundles are
 * checked first, then prefill is loaded, then either the separate generator and decoder or the
 * fused function. The result is a set of shared pointers, and the ones for the other precision
 * stay null.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallModels.h"

#include <optional>
#include <string>

#include "Shared/ML/ModelLoading.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"

namespace drovan {

PocketTtsSmallModels PocketTtsSmallModels::load(const std::filesystem::path& directory,
                                                coreml::MLComputeUnits computeUnits,
                                                PocketTtsSmallMimiPrecision mimiPrecision) {
  using foundation::FileManager;
  const auto stateBundle = directory / "pocket_state.mlmodelc";
  const auto decoderBundle = directory / "mimi_decoder.mlmodelc";
  if (!FileManager::itemExists(stateBundle)) {
    throw PocketTTSError::modelNotFound("pocket_state.mlmodelc missing in " + directory.string());
  }
  const bool fp32 = mimiPrecision == PocketTtsSmallMimiPrecision::fp32;
  if (fp32 && !FileManager::itemExists(decoderBundle)) {
    throw PocketTTSError::modelNotFound(
        "mimi_decoder.mlmodelc missing in " + directory.string() +
        " (needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused)");
  }
  PocketTtsSmallModels models;
  models.mimiPrecision = mimiPrecision;
  // The same bundle is opened once per function, and the name in the configuration selects which
  // one the model runs.
  models.prefill =
      ModelLoading::load(stateBundle, ModelLoading::configuration(computeUnits, "prefill"));
  if (fp32) {
    models.generate =
        ModelLoading::load(stateBundle, ModelLoading::configuration(computeUnits, "generate"));
    models.mimiDecoder = ModelLoading::load(decoderBundle, coreml::MLComputeUnits::cpuOnly);
    // This is a second pointer to the generating model, not another load. Whichever branch runs
    // must set it, since engines make their state from it.
    models.stateSource = models.generate;
  } else {
    models.generateDecode = ModelLoading::load(
        stateBundle, ModelLoading::configuration(computeUnits, "generate_decode"));
    models.stateSource = models.generateDecode;
  }
  return models;
}

}  // namespace drovan
