#include "TTS/PocketTtsSmall/PocketTtsSmallModels.h"

#include <optional>
#include <string>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

std::shared_ptr<coreml::MLModel> open(const std::filesystem::path& bundle,
                                      coreml::MLComputeUnits units,
                                      std::optional<std::string> function) {
  auto configuration = std::make_shared<coreml::MLModelConfiguration>();
  configuration->computeUnits = units;
  configuration->functionName = std::move(function);
  return coreml::MLModel::load(bundle, configuration);
}

}  // namespace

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
  models.prefill = open(stateBundle, computeUnits, "prefill");
  if (fp32) {
    models.generate = open(stateBundle, computeUnits, "generate");
    models.mimiDecoder = open(decoderBundle, coreml::MLComputeUnits::cpuOnly, std::nullopt);
    models.stateSource = models.generate;
  } else {
    models.generateDecode = open(stateBundle, computeUnits, "generate_decode");
    models.stateSource = models.generateDecode;
  }
  return models;
}

}  // namespace drovan
