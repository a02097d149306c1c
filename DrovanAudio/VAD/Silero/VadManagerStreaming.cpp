// Streaming detection of VadManager: the caller carries a VadStreamState and receives start
// and end events.
#include <algorithm>
#include <cmath>

#include "VAD/Silero/VadManager.h"

namespace drovan {

// Leaves the caller's state untouched and returns its successor, so chunks must be passed in
// order, each with the state from the previous result. The lock covers only the model run.
VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk,
                                                  const VadStreamState& state,
                                                  const VadSegmentationConfig& config,
                                                  bool returnSeconds, int timeResolution) {
  config.validate();
  VadResult result = [&] {
    std::lock_guard lock(mutex_);
    return processChunk(chunk, state.modelState);
  }();
  const float p = result.probability;
  const auto n = static_cast<std::int64_t>(chunk.size());
  const std::int64_t end = state.processedSamples + n;

  float speech;
  float silence;
  // Whichever threshold is given, the other lies one offset away: a default of 0.5 with an offset
  // of 0.15 puts silence at 0.35. The limits 1.0 and 0.01 bound the derived value.
  if (config.negativeThreshold) {
    silence = *config.negativeThreshold;
    speech = std::min(silence + config.negativeThresholdOffset, 1.0f);
  } else {
    speech = config_.defaultThreshold;
    silence = std::max(speech - config.negativeThresholdOffset, 0.01f);
  }
  const auto padding = static_cast<std::int64_t>(config.speechPadding * sampleRate);
  const auto minSilence = static_cast<std::int64_t>(config.minSilenceDuration * sampleRate);

  bool triggered = state.triggered;
  std::optional<std::int64_t> tempEnd = state.tempEndSample;
  std::optional<std::pair<VadStreamEvent::Kind, std::int64_t>> event;
  if (p >= speech) {
    if (!triggered) {
      event.emplace(VadStreamEvent::Kind::speechStart,
                    std::max<std::int64_t>(0, state.processedSamples - padding));
      triggered = true;
    }
    tempEnd.reset();
  } else if (p < silence && triggered) {
    // An open silence is dated from the end of its first quiet chunk, so that chunk itself does
    // not count towards minSilence.
    const std::int64_t t = tempEnd.value_or(end);
    if (end - t < minSilence) {
      tempEnd = t;
    } else {
      // Subtracting n goes back to the start of the first quiet chunk when chunks are equally
      // long: t = 12288, padding 1600 and n = 4096 give 9792.
      event.emplace(VadStreamEvent::Kind::speechEnd, std::max<std::int64_t>(0, t + padding - n));
      triggered = false;
      tempEnd.reset();
    }
  }

  std::optional<VadStreamEvent> streamEvent;
  if (event) {
    std::optional<double> time;
    if (returnSeconds) {
      const double seconds = static_cast<double>(event->second) / 16000.0;
      // timeResolution is the number of decimal places: sample 9792 is 0.612 s, reported as 0.6
      // for a resolution of 1.
      const double scale = std::pow(10.0, static_cast<double>(timeResolution));
      time = std::round(seconds * scale) / scale;
    }
    streamEvent.emplace(event->first, event->second, time);
  }
  return VadStreamResult(VadStreamState(std::move(result.outputState), triggered, tempEnd, end),
                         streamEvent, p);
}

}  // namespace drovan
