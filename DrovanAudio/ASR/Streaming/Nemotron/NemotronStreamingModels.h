#pragma once

#include <filesystem>
#include <memory>

#include "ASR/Streaming/Nemotron/NemotronStreamingConfig.h"

namespace coreml {
class MLModel;
class MLModelConfiguration;
}  // namespace coreml

namespace drovan {

class Tokenizer;

// One Nemotron English streaming model folder loaded once for any number of streams: its
// configuration ("metadata.json" when present, else the one the loader had), the encoder, the
// prediction and joint networks, the fused decoder_joint when the folder has one, and the
// tokenizer.
//
// Immutable once loaded and shared by shared_ptr<const …>: predictions on one model may run on
// several threads at once, so every StreamingNemotronAsrManager loaded from the same object
// (loadFromShared) keeps only its own caches, decoder state, mel front end and pending audio.
// A manager that loads other models keeps the old ones alive for the chunk in flight.
//
// Errors of load(): the configuration's, the model loader's and the tokenizer's, unchanged.
struct NemotronStreamingModels {
  NemotronStreamingConfig config;
  std::shared_ptr<coreml::MLModel> encoder, decoder, joint;
  std::shared_ptr<coreml::MLModel> decoderJoint;  // absent unless the folder has one
  std::shared_ptr<const Tokenizer> tokenizer;

  // Reads "metadata.json" (optional), "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
  // "joint.mlmodelc", "tokenizer.json" and "decoder_joint.mlmodelc" (optional) of `folder`.
  // Without "metadata.json" the models keep `currentConfig`, the configuration the loading
  // manager had until now.
  static std::shared_ptr<const NemotronStreamingModels> load(
      const std::filesystem::path& folder,
      const std::shared_ptr<coreml::MLModelConfiguration>& configuration,
      const NemotronStreamingConfig& currentConfig = NemotronStreamingConfig());
};

}  // namespace drovan
