#pragma once

#include <span>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// Transcribe-lite's words labelled with the speakers of the Nemotron 3 diarizer (offline
// preset, models from the hub): manager.transcribeWithSpeakers with a Nemotron 3 runner
// set on the manager at its first such call unless another runner is set already. The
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

}  // namespace drovan
