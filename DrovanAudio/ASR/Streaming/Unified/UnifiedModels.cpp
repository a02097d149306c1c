/*
 * Loads the encoder, decoder, joint decision and vocabulary from one folder into a single shared
 * object. It is filled in while still mutable and becomes const on return; if a step throws, the
 * partly filled object is dropped and the caller gets nothing.
 */
#include "ASR/Streaming/Unified/UnifiedModels.h"

#include "ASR/Streaming/Unified/UnifiedModelLoading.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "Shared/ML/ModelLoading.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

std::shared_ptr<const UnifiedModels> UnifiedModels::load(
    const std::filesystem::path& folder, const UnifiedModelFamily& family,
    const std::string& encoderFile, UnifiedEncoderPrecision precision,
    const std::shared_ptr<coreml::MLModelConfiguration>& configuration, const AppLogger& logger) {
  auto models = std::make_shared<UnifiedModels>();
  // Only the encoder follows the caller's configuration and precision.
  models->encoder = unified::loadEncoder(folder / encoderFile, precision, configuration, logger);
  const auto cpuOnly = unified::cpuOnlyConfiguration();
  models->decoder = ModelLoading::load(folder / family.decoderFile(), cpuOnly);
  models->jointDecision = ModelLoading::load(folder / family.jointDecisionFile(), cpuOnly);
  models->tokenizer = std::make_shared<const Tokenizer>(folder / family.vocab());
  return models;
}

}  // namespace drovan
