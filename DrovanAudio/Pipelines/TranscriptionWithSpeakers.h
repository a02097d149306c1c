#pragma once

#include <span>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// Transcribe-lite's words labelled with the speakers of the Nemotron 3 diarizer (offline
// preset, models from the hub): manager.transcribeWithSpeakers with the Nemotron 3 runner
// below, set on the manager at its first such call unless another runner is set already. The
// runner loads the diarizer's models on first use and keeps them for the manager's later
// calls (loading again when the compute units change or after a failed load).
//
//   auto manager = NemotronTranscribeLiteManager::load(coreml::MLComputeUnits::all);
//   auto result = transcribeWithSpeakers(*manager, samples);
//
// Errors as manager.transcribeWithSpeakers: the diarizer's download, load and run errors pass
// unchanged, after the transcription has finished.
NemotronTranscribeLiteResult transcribeWithSpeakers(
    NemotronTranscribeLiteManager& manager, std::span<const float> audio,
    coreml::MLComputeUnits diarizerComputeUnits = coreml::MLComputeUnits::all);

// The Nemotron 3 diarizer as transcribe-lite's speaker model.
struct NemotronTranscribeLiteSpeakers {
  NemotronTranscribeLiteSpeakers() = delete;
  using Manager = NemotronTranscribeLiteManager;

  // The runner transcribeWithSpeakers sets: loadNemotron3Diarizer through
  // Manager::reusingLoadedDiarizer.
  static Manager::DiarizerRunner nemotron3Runner();
  // The diarizer's models loaded (offline preset, from the hub, default cache folder).
  static Manager::LoadedDiarizer loadNemotron3Diarizer(coreml::MLComputeUnits computeUnits);
  // Loads the models and runs them once over `audio`.
  static Manager::SpeakerProbabilities runNemotron3Diarizer(std::span<const float> audio,
                                                            coreml::MLComputeUnits computeUnits);
};

}  // namespace drovan
