#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "TTS/Kokoro/KokoroAnePauses.h"
#include "TTS/Kokoro/KokoroAneStage.h"
#include "TTS/Kokoro/KokoroAneSynthesisResult.h"
#include "platform/CancellationToken.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// One chunk of phoneme ids and one voice style to 24 kHz samples through the seven Kokoro
// stage models: albert → postAlbert (durations) → alignment → prosody (F0, N) → noise →
// vocoder → tail. Between stages the durations are quantized to 1…2000 frames, the pause
// spans applied and the 2000-frame cap enforced; every intermediate array is copied to the
// element type the next model declares.
//
// Stateless. A run borrows its models through `models` (one lookup per stage, just before it
// runs) and holds no lock while predicting. Cancellation is checked between stages and inside
// every prediction and always surfaces as a cancellation error. Errors: KokoroAneError
// (invalidVoicePack, modelNotLoaded, predictionFailed, unexpectedOutputShape,
// nonFiniteModelOutput, acousticFramesExceedCap).
class KokoroAneSynthesizer {
 public:
  // The loaded model of a stage, or null when the store has none.
  using ModelLookup = std::function<std::shared_ptr<coreml::MLModel>(KokoroAneStage)>;

  struct Input {
    std::span<const std::int32_t> inputIds;
    std::span<const float> styleS;       // 128 values
    std::span<const float> styleTimbre;  // 128 values
    float speed = 1.0f;
    std::span<const KokoroAnePauses::Span> pauses;
  };

  static KokoroAneSynthesisResult synthesize(const Input& input, const ModelLookup& models,
                                             const platform::CancellationToken& token);

  // round(value), halves away from zero, limited to 1…2000.
  static std::int32_t quantizeDuration(float value);
};

}  // namespace drovan
