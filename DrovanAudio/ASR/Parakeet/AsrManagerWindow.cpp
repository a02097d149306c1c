// Sliding-window decoding on the manager's own session; the seam rules live in WindowSeam.
#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/Parakeet/WindowSeam.h"

namespace drovan {

AsrManager::WindowDecodeResult AsrManager::decodeWindow(
    std::vector<float> samples, TdtDecoderState& decoderState,
    const std::vector<int>& previousTokens,
    const std::optional<std::vector<int>>& previousTimestamps, int startFrameOffset,
    bool isLastChunk, std::optional<Language> language, int stableTokenCount,
    int lastWindowTokenStart) {
  std::lock_guard lock(mutex_);
  // The window takes over the samples but only points to the previous tokens and timestamps. These
  // belong to the caller and stay valid because the decode finishes before this method returns.
  // Absent timestamps become a null pointer, which differs from a present but empty list. The lock
  // covers the whole decode, since it uses the manager's session and configuration.
  WindowSeam::Window window{
      .samples = std::move(samples),
      .previousTokens = &previousTokens,
      .previousTimestamps = previousTimestamps ? &*previousTimestamps : nullptr,
      .startFrameOffset = startFrameOffset,
      .isLastChunk = isLastChunk,
      .language = language,
      .stableTokenCount = stableTokenCount,
      .lastWindowTokenStart = lastWindowTokenStart};
  return WindowSeam::decode(loadedRunner(), *session_, std::move(window), decoderState,
                            config_.tdtConfig.boundarySearchFrames, logger_);
}

}  // namespace drovan
