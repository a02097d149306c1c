#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "TTS/LuxTTS/LuxTtsSynthesisResult.h"

namespace drovan {

class LuxTtsModelStore;

// One LuxTTS model pass: a 24 kHz voice prompt, its token ids and the text's token ids become
// 48 kHz speech in the prompt's voice. The text encoder embeds prompt and text tokens; the
// flow decoder is integrated in four anchored Euler steps from seeded Gaussian noise,
// conditioned on the embeddings spread over the frames and on the prompt's log-mel frames;
// the smallest vocoder bucket (282 or 555 frames) holding the generated frames renders them.
//
//   LuxTtsSynthesizer synthesizer(store);
//   auto result = synthesizer.synthesize(promptIds, textIds, promptSamples, 42, 1.0f);
//   // result.samples at 48 000 Hz, (generatedFrames − 1) × 512 of them
//
// Only the first five seconds of the prompt count; a prompt quieter than RMS 0.1 is raised to
// it for conditioning and the output brought back to the prompt's own loudness. Equal inputs
// and seeds give equal samples.
//
// Errors are LuxTtsError: tokenizerFailed (no prompt or text ids, an id beyond 32 bits, too
// few frames estimated), invalidPromptAudio (no samples, silence, no mel frame, a speed not
// above 0), inputTooLong (more than 255 tokens, more than 1024 frames, more frames than the
// largest vocoder), degenerateDuration, notInitialized (models gone from the store),
// inferenceFailed (a failed prediction, a missing output or an output layout that cannot be
// read); the store's vocoder errors pass through. Holds nothing between passes: any number
// may run at once.
class LuxTtsSynthesizer {
 public:
  static constexpr const char* logCategory = "LuxTtsSynthesizer";

  explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store);

  // A result with redraws and residualPauses 0.
  LuxTtsSynthesisResult synthesize(const std::vector<std::int64_t>& promptTokenIds,
                                   const std::vector<std::int64_t>& tokenIds,
                                   std::vector<float> promptAudio, std::uint64_t seed,
                                   float speed) const;

  const std::shared_ptr<LuxTtsModelStore>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace drovan
