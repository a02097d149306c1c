#include "Pipelines/TranscriptionWithSpeakers.h"

#include <optional>
#include <utility>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"

namespace drovan {

NemotronTranscribeLiteResult transcribeWithSpeakers(NemotronTranscribeLiteManager& manager,
                                                    std::span<const float> audio,
                                                    coreml::MLComputeUnits diarizerComputeUnits) {
  manager.setDiarizerRunnerIfUnset(NemotronTranscribeLiteSpeakers::nemotron3Runner());
  return manager.transcribeWithSpeakers(audio, diarizerComputeUnits);
}

NemotronTranscribeLiteManager::DiarizerRunner NemotronTranscribeLiteSpeakers::nemotron3Runner() {
  return Manager::reusingLoadedDiarizer(&NemotronTranscribeLiteSpeakers::loadNemotron3Diarizer);
}

NemotronTranscribeLiteManager::LoadedDiarizer NemotronTranscribeLiteSpeakers::loadNemotron3Diarizer(
    coreml::MLComputeUnits computeUnits) {
  const Nemotron3Config config = Nemotron3Config::offline();
  auto models = Nemotron3Models::loadFromHuggingFace(config, std::nullopt, computeUnits);
  return [config, models = std::move(models)](std::span<const float> audio) {
    auto complete = Nemotron3Diarizer(config, models).processComplete(audio);
    return Manager::SpeakerProbabilities{std::move(complete.probabilities), complete.frameCount};
  };
}

NemotronTranscribeLiteManager::SpeakerProbabilities
NemotronTranscribeLiteSpeakers::runNemotron3Diarizer(std::span<const float> audio,
                                                     coreml::MLComputeUnits computeUnits) {
  return loadNemotron3Diarizer(computeUnits)(audio);
}

}  // namespace drovan
