// Signals longer than one model window.
#include "Parakeet/AsrManager.h"
#include "Types/ASRError.h"

namespace drovan {

ASRResult AsrManager::transcribeLongSignal(Lock&, std::shared_ptr<const AudioSampleSource>, std::int64_t totalSamples,
                                           std::chrono::steady_clock::time_point, std::optional<Language>) {
  throw ASRError::processingFailed("Audio of " + std::to_string(totalSamples) +
                                   " samples is longer than one model window (240000 samples); windowed "
                                   "transcription is not available in this build");
}

}  // namespace drovan
