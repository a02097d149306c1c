#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Shared/Catalogue/UnifiedModelFamily.h"

namespace drovan {

// Geometry and decoder sizes of one configured unified model. Streaming windows are
// `leftFrames` of context, `chunkFrames` of new audio and `rightFrames` of look-ahead, in
// encoder frames of `frameSamples` samples. Derived values assume non-negative frame counts
// and positive `sampleRate` and `frameSamples`, as every preset has.
struct UnifiedConfig {
  UnifiedModelFamily family = UnifiedModelFamily::parakeetEnglish();
  std::int64_t leftFrames = 70;
  std::int64_t chunkFrames = 13;
  std::int64_t rightFrames = 13;
  std::int64_t sampleRate = 16000;
  std::int64_t frameSamples = 1280;
  std::int64_t melFeatures = 128;
  std::int64_t decoderLayers = 2;
  std::int64_t decoderHidden = 640;
  std::int64_t blankIdx = 1024;
  std::int64_t maxSymbolsPerFrame = 10;
  // Whether the offline recognizer hands window-seam bounds to its window merge.
  bool seamTimingRealignment = true;

  // An absent `blankIdx` takes the family's.
  static UnifiedConfig make(std::int64_t leftFrames, std::int64_t chunkFrames,
                            std::int64_t rightFrames, std::int64_t sampleRate,
                            std::int64_t frameSamples, std::int64_t melFeatures,
                            std::int64_t decoderLayers, std::int64_t decoderHidden,
                            std::optional<std::int64_t> blankIdx, std::int64_t maxSymbolsPerFrame,
                            bool seamTimingRealignment, UnifiedModelFamily family);
  // The English family with 70 frames of left context and the given chunk and look-ahead, as
  // every recognizer of the variant catalogue is built.
  static UnifiedConfig parakeetEnglish(std::int64_t chunkFrames, std::int64_t rightFrames);

  std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
  std::int64_t rightSamples() const { return rightFrames * frameSamples; }
  std::int64_t windowSamples() const {
    return (leftFrames + chunkFrames + rightFrames) * frameSamples;
  }
  // Truncated to whole milliseconds.
  std::int64_t latencyMs() const {
    return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate;
  }
  // "left_chunk_right", for example "70_13_13".
  std::string contextSuffix() const;
  // Throws ASRError processingFailed "Invalid configuration: <field> <rule> (got <value>)"
  // for what the derived values assume: a negative frame count, a chunk of no frame, a sample
  // rate, frame, mel, decoder or symbol size below 1, a negative blank id.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  friend bool operator==(const UnifiedConfig&, const UnifiedConfig&) = default;
};

}  // namespace drovan
