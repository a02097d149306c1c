/*
 * Loads one Nemotron folder into an object that is filled here and returned as const. The
 * configuration is settled first, so an invalid metadata.json stops the load before a network is
 * opened; networks and tokenizer follow, and an exception releases whatever was loaded up to then.
 */
#include "ASR/Streaming/Nemotron/NemotronStreamingModels.h"

#include "ASR/Tokenization/Tokenizer.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"

namespace drovan {

std::shared_ptr<const NemotronStreamingModels> NemotronStreamingModels::load(
    const std::filesystem::path& folder,
    const std::shared_ptr<coreml::MLModelConfiguration>& configuration,
    const NemotronStreamingConfig& currentConfig) {
  const AppLogger logger("NemotronStreaming");
  auto models = std::make_shared<NemotronStreamingModels>();
  models->config = currentConfig;
  if (foundation::FileManager::itemExists(folder / "metadata.json")) {
    models->config = NemotronStreamingConfig::read(folder / "metadata.json");
    logger.info("Loaded config: " + std::to_string(models->config.chunkMs) + "ms chunks, " +
                std::to_string(models->config.chunkMelFrames) + " mel frames");
  }
  models->encoder = ModelLoading::load(folder / "encoder" / "encoder_int8.mlmodelc", configuration);
  // Decoder and joint are loaded even when the folder has a fused model:
  // StreamingNemotronAsrManager::modelsReady() requires both, although decoding then runs the
  // fused one.
  models->decoder = ModelLoading::load(folder / "decoder.mlmodelc", configuration);
  models->joint = ModelLoading::load(folder / "joint.mlmodelc", configuration);
  // A fused model belongs to the folder it came from: it never runs with another's encoder.
  if (foundation::FileManager::itemExists(folder / "decoder_joint.mlmodelc")) {
    models->decoderJoint = ModelLoading::load(folder / "decoder_joint.mlmodelc", configuration);
    logger.info("Loaded fused decoder_joint (B1) \u2014 merged inner-loop path enabled");
  }
  models->tokenizer = std::make_shared<const Tokenizer>(folder / "tokenizer.json");
  return models;
}

}  // namespace drovan
