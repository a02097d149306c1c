#pragma once

#include <filesystem>
#include <memory>

#include "Shared/Catalogue/UnifiedModelFamily.h"

namespace coreml {
class MLModel;
class MLModelConfiguration;
}  // namespace coreml

namespace drovan {

class AppLogger;
class Tokenizer;

// One unified model folder loaded once for any number of streams: an encoder (the streaming
// encoder of one geometry, or the offline one), the prediction network, the joint decision and
// the vocabulary.
//
// Immutable once loaded and shared by shared_ptr<const …>: predictions on one model may run on
// several threads at once, so every recognizer loaded from the same object (loadFromShared)
// keeps only its own decoder state, mel front end, windows and audio. Recognizers share one
// only when they run the same encoder file (the same configuration and precision).
//
// Errors of load(): unified::loadEncoder's, the model loader's and the vocabulary's.
struct UnifiedModels {
  std::shared_ptr<coreml::MLModel> encoder, decoder, jointDecision;
  std::shared_ptr<const Tokenizer> tokenizer;

  // `encoderFile` (a file name of `family`) with `configuration` as unified::loadEncoder runs
  // it; the decoder, the joint decision and the vocabulary of `family` on the CPU.
  static std::shared_ptr<const UnifiedModels> load(
      const std::filesystem::path& folder, const UnifiedModelFamily& family,
      const std::string& encoderFile, UnifiedEncoderPrecision precision,
      const std::shared_ptr<coreml::MLModelConfiguration>& configuration, const AppLogger& logger);
};

}  // namespace drovan
