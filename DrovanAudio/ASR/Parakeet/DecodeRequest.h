#pragma once

#include <optional>
#include <span>

#include "ASR/Parakeet/InferenceLengthPolicy.h"
#include "ASR/TDT/TdtHypothesis.h"
#include "Shared/ASR/Language.h"

namespace drovan {

// One run of the preprocessor, the encoder and the decoder over a window: what every
// inference entry point of the Parakeet path hands to the runner.
struct DecodeRequest {
  // The window as the models take it (already padded); read during the call only.
  std::span<const float> samples;
  // Samples of real audio at the front of `samples`; all of them when absent.
  std::optional<int> actualLength;
  // Encoder frames to decode; the frames of the valid length when absent.
  std::optional<int> actualFrames;
  InferenceLengthPolicy lengthPolicy;
  // The encoder frame at which decoding starts.
  int contextFrameAdjustment = 0;
  bool isLastChunk = false;
  // The window's first frame counted from the start of the signal.
  int globalFrameOffset = 0;
  std::optional<Language> language;
  std::optional<int> emitFromFrame;
  std::optional<int> startFrameOverride;
};

// One model run over a window: the decoder's hypothesis and the encoder's own valid frame
// count.
struct InferenceResult {
  TdtHypothesis hypothesis;
  int encoderSequenceLength = 0;
};

}  // namespace drovan
