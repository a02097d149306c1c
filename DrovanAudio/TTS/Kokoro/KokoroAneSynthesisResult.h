#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TTS/Kokoro/KokoroAneStageTimings.h"

namespace drovan {

// The outcome of one synthesis: mono samples with what produced them.
struct KokoroAneSynthesisResult {
  std::vector<float> samples;
  std::int64_t sampleRate = 24000;
  std::int64_t encoderTokens = 0;   // input ids given to the models
  std::int64_t acousticFrames = 0;  // sum of the predicted durations
  std::vector<std::int32_t> inputIds;
  std::vector<std::int32_t> predictedDurations;  // frames per input id
  std::optional<std::string> normalizedText;
  std::string phonemes;
  KokoroAneStageTimings timings;
  bool usedFastVocoder = false;

  double durationSeconds() const noexcept {
    return sampleRate == 0 ? 0.0
                           : static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
  }

  // The chunks of one request joined in order: samples, ids and durations concatenated,
  // counts and timings summed, the first sample rate (24,000 for none), no text or phonemes,
  // the fast-vocoder flag only when every chunk has it.
  static KokoroAneSynthesisResult concatenated(std::span<const KokoroAneSynthesisResult> results);
  // The same, letting go of each chunk's samples as soon as they are copied, so that joining
  // an hour of audio needs about one copy of it rather than two.
  static KokoroAneSynthesisResult concatenatedReleasing(
      std::vector<KokoroAneSynthesisResult>&& results);
};

}  // namespace drovan
