/*
 * Hands the outcome of one streamed chunk back to the caller, who passes the contained state along
 * with the next chunk.
 */
#pragma once

#include <optional>

#include "VAD/Silero/VadStreamEvent.h"
#include "VAD/Silero/VadStreamState.h"

namespace drovan {

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability;

  VadStreamResult(VadStreamState state, std::optional<VadStreamEvent> event, float probability)
      : state(std::move(state)), event(event), probability(probability) {}
};

}  // namespace drovan
