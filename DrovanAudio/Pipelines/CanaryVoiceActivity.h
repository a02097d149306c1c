#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "ASR/Canary/CanaryManager.h"
#include "Shared/VoiceActivity/VadSegmentationConfig.h"
#include "VAD/Silero/VadManager.h"

namespace drovan {

// Canary's voice-activity route: the recording is split at the pauses `vad` finds with
// `segmentation` (CanaryConfig::vadSegmentation gives a preset), then the speech is recognized
// group by group as canary.transcribe(audio, speechSegments) does.
//
//   auto text = transcribe(*canary, samples, vad, CanaryConfig::vadSegmentation(0.5));
//
// The detector runs before the manager is entered. Errors of the detector, the converter and
// the recognizer reach the caller unchanged; a failure abandons the whole call.
std::string transcribe(CanaryManager& canary, std::span<const float> audio, VadManager& vad,
                       const VadSegmentationConfig& segmentation);
// The file converted to 16 kHz mono first, as canary.transcribe(audioURL) does.
std::string transcribe(CanaryManager& canary, const std::filesystem::path& audioURL,
                       VadManager& vad, const VadSegmentationConfig& segmentation);

}  // namespace drovan
