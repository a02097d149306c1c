/*
 * Loads the end-of-utterance models of one folder into a single object that is filled here and
 * then handed out as const. The three separate networks and the vocabulary are loaded
 * unconditionally, while the fused model is optional and depends on the environment and on the
 * folder's contents.
 */
#include "ASR/Streaming/Eou/StreamingEouModels.h"

#include <cstdlib>
#include <string>

#include "ASR/Streaming/Eou/StreamingEouAsrManager.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"

namespace drovan {

std::shared_ptr<const StreamingEouModels> StreamingEouModels::load(
    const std::filesystem::path& folder,
    const std::shared_ptr<coreml::MLModelConfiguration>& configuration) {
  const AppLogger logger("StreamingEOU");
  auto models = std::make_shared<StreamingEouModels>();
  models->streamingEncoder =
      ModelLoading::load(folder / "streaming_encoder.mlmodelc", configuration);
  models->decoder = ModelLoading::load(folder / "decoder.mlmodelc", configuration);
  models->joint = ModelLoading::load(folder / "joint_decision.mlmodelc", configuration);
  models->tokenizer = std::make_shared<const Tokenizer>(folder / "vocab.json");

  const char* fusedSetting = std::getenv("DROVAN_EOU_FUSED");
  // The null test comes first because a std::string cannot be built from a null pointer. The
  // comparison is exact: "1" asks for the fused path, while "true" or "01" leaves it off without a
  // message.
  if (fusedSetting != nullptr && std::string(fusedSetting) == "1") {
    const char* fusedFile = StreamingEouAsrManager::fusedModelFile;
    if (foundation::FileManager::itemExists(folder / fusedFile)) {
      models->fused = ModelLoading::load(folder / fusedFile, configuration);
      logger.info(
          "DROVAN_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
    } else {
      logger.warning(std::string("DROVAN_EOU_FUSED=1 set but ") + fusedFile + " not found in " +
                     folder.string() + "; using reference decoder+joint path");
    }
  }
  return models;
}

}  // namespace drovan
