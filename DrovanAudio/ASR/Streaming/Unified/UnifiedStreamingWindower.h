#pragma once

#include <cstdint>
#include <optional>

#include "ASR/Streaming/Unified/UnifiedConfig.h"

namespace drovan {

// One streaming encoder window: global samples [start, end), the global encoder frame of
// `start`, and how many frames at its end are look-ahead only (not decoded from it).
struct UnifiedStreamingWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t startFrame = 0;
  std::int64_t rightContextFrames = 0;
  friend bool operator==(const UnifiedStreamingWindow&, const UnifiedStreamingWindow&) = default;
};

// Cuts a stream of samples into the unified encoder's windows of left context, chunk and
// look-ahead. Global indices count from the first sample after construction or reset. The
// first window ends after `chunkFrames` + `rightFrames` frames, each later one `chunkFrames`
// further; every window reaches back at most `windowSamples` samples, starting on a frame.
// Once the stream is final one closing window ends at the last sample without look-ahead
// (over the last `windowSamples` samples when everything had already been cut), and nothing
// is cut after it until reset.
//
// A plain value, used inside its recognizer's lock.
struct UnifiedStreamingWindower {
  explicit UnifiedStreamingWindower(UnifiedConfig configuration)
      : config(std::move(configuration)) {}

  std::optional<UnifiedStreamingWindow> nextWindow(std::int64_t availableSamples, bool isFinal);
  void reset();

  UnifiedConfig config;
  // End of the last window cut.
  std::int64_t consumedSamples = 0;
  // Global encoder frame up to which frames have been decoded.
  std::int64_t decodedFrames = 0;
  bool finalFlushEmitted = false;
};

}  // namespace drovan
