#pragma once

#include <cstdint>
#include <optional>

#include "VAD/Silero/VadState.h"

namespace drovan {

// The whole state of one detection stream; the caller carries it from chunk to chunk.
struct VadStreamState {
  VadState modelState;
  bool triggered;
  // Where the open silence inside speech began; absent when none is open.
  std::optional<std::int64_t> tempEndSample;
  std::int64_t processedSamples;

  VadStreamState(VadState modelState, bool triggered, std::optional<std::int64_t> tempEndSample,
                 std::int64_t processedSamples)
      : modelState(std::move(modelState)),
        triggered(triggered),
        tempEndSample(tempEndSample),
        processedSamples(processedSamples) {}

  static VadStreamState initial() { return VadStreamState(VadState::initial(), false, {}, 0); }
};

}  // namespace drovan
