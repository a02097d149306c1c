#pragma once

#include <filesystem>
#include <memory>

namespace coreml {
class MLModel;
class MLModelConfiguration;
}  // namespace coreml

namespace drovan {

class Tokenizer;

// One end-of-utterance model folder loaded once for any number of streams: the streaming
// encoder, the prediction network, the joint decision, the fused decoder when asked for
// (DROVAN_EOU_FUSED exactly "1" and the folder has it) and the vocabulary.
//
// Immutable once loaded and shared by shared_ptr<const …>: predictions on one model may run on
// several threads at once, so every StreamingEouAsrManager loaded from the same object
// (loadFromShared) keeps only its own caches, decoder state, mel front end and pending audio.
//
// Errors of load(): the model loader's and the vocabulary's, unchanged.
struct StreamingEouModels {
  std::shared_ptr<coreml::MLModel> streamingEncoder, decoder, joint;
  std::shared_ptr<coreml::MLModel> fused;  // absent unless asked for and present
  std::shared_ptr<const Tokenizer> tokenizer;

  static std::shared_ptr<const StreamingEouModels> load(
      const std::filesystem::path& folder,
      const std::shared_ptr<coreml::MLModelConfiguration>& configuration);
};

}  // namespace drovan
