/*
 * Cuts a growing sample stream into overlapping windows; the caller passes the total sample count
 * so far. consumedSamples moves only when a window is returned, so a refused call can be repeated
 * once more audio has come.
 */
#include "ASR/Streaming/Unified/UnifiedStreamingWindower.h"

#include <algorithm>

namespace drovan {

std::optional<UnifiedStreamingWindow> UnifiedStreamingWindower::nextWindow(
    std::int64_t availableSamples, bool isFinal) {
  if (finalFlushEmitted) return std::nullopt;
  const std::int64_t frame = config.frameSamples;
  const std::int64_t consumed = consumedSamples;
  // The first window must also hold its look-ahead.
  std::int64_t end = consumed + config.chunkSamples() + (consumed == 0 ? config.rightSamples() : 0);
  if (availableSamples < end) {
    // Equality still closes, because frames the previous window held back as look-ahead have yet
    // to be decoded; an empty stream gets no window.
    const bool closing =
        availableSamples > consumed || (availableSamples == consumed && availableSamples > 0);
    if (!isFinal || !closing) return std::nullopt;
    end = availableSamples;
  }
  const bool closing = isFinal && end >= availableSamples;
  if (closing) finalFlushEmitted = true;
  const std::int64_t earliest = std::max<std::int64_t>(end - config.windowSamples(), 0);
  // Rounds up, not down, so that the window stays within windowSamples and start / frame is exact:
  // with a frame of 100 samples, 250 becomes 300.
  const std::int64_t start = (earliest + frame - 1) / frame * frame;
  consumedSamples = end;
  return UnifiedStreamingWindow{start, end, start / frame, closing ? 0 : config.rightFrames};
}

void UnifiedStreamingWindower::reset() {
  consumedSamples = 0;
  decodedFrames = 0;
  finalFlushEmitted = false;
}

}  // namespace drovan
