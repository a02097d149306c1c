#pragma once

#include <memory>

#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualStreamingConfig.h"

namespace coreml {
class MLModel;
class MLModelConfiguration;
}  // namespace coreml

namespace drovan {

class NemotronMultilingualTokenizer;

// One multilingual variant folder loaded once (StreamingNemotronMultilingualAsrManager::
// preloadShared) for any number of streams. The models, the tokenizer and the configuration
// object are shared by reference with every manager loaded from it; each manager makes its own
// caches, encoder state, decoder state, output buffers and step buffers, so managers on one set
// share no mutable data. Immutable once made.
struct SharedNemotronMultilingualModels {
  std::shared_ptr<coreml::MLModel> encoder;
  // Absent when the folder lacks the model (only one of the three fused step models is kept).
  std::shared_ptr<coreml::MLModel> decoder, joint, decoderJoint, decoderJointArgmax,
      decoderJointNoEncProj, jointNoEncProjBatched;
  // The encoder declares Core ML state: each manager then makes a state of its own.
  bool encoderIsStateful = false;
  NemotronMultilingualStreamingConfig config;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration;
};

}  // namespace drovan
