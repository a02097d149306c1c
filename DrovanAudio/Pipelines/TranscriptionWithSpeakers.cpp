/*
 * Connects the Nemotron 3 diarizer to the transcribe-lite manager. The loader turns loaded models
 * into a function from audio to speaker probabilities; the entry point registers that loader with
 * the manager, then starts the labelled transcription.
 */
#include "Pipelines/TranscriptionWithSpeakers.h"

#include <optional>
#include <utility>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"

namespace drovan {

namespace {

using Manager = NemotronTranscribeLiteManager;

// The diarizer's models loaded (offline preset, from the hub, default cache folder).
Manager::LoadedDiarizer loadNemotron3Diarizer(coreml::MLComputeUnits computeUnits) {
  const Nemotron3Config config = Nemotron3Config::offline();
  auto models = Nemotron3Models::loadFromHuggingFace(config, std::nullopt, computeUnits);
  // The returned function owns its config and models, so it can outlive this call. It builds a new
  // diarizer for each recording.
  return [config, models = std::move(models)](std::span<const float> audio) {
    auto complete = Nemotron3Diarizer(config, models).processComplete(audio);
    return Manager::SpeakerProbabilities{std::move(complete.probabilities), complete.frameCount};
  };
}

}  // namespace

NemotronTranscribeLiteResult transcribeWithSpeakers(NemotronTranscribeLiteManager& manager,
                                                    std::span<const float> audio,
                                                    coreml::MLComputeUnits diarizerComputeUnits) {
  // This must come before the transcription below, which needs a runner to label the words.
  manager.setDiarizerRunnerIfUnset(Manager::reusingLoadedDiarizer(&loadNemotron3Diarizer));
  return manager.transcribeWithSpeakers(audio, diarizerComputeUnits);
}

}  // namespace drovan
