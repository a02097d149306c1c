#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace drovan {

class StyleTTS2ModelStore;

// One utterance of token ids plus a normalized reference spectrogram to 24 kHz samples,
// through the eight StyleTTS2 models of a store: text encoder, BERT and the diffusion
// sampler (filled up to 57, 64, 128 or 256 tokens), reference encoder, duration predictor,
// F0/noise/harmonic source and the two decoder halves. Between them, on the CPU: the sampled
// style is blended with the reference style, durations are rounded, token features expanded
// to frames and shifted by one frame. The last 50 samples are dropped.
//
//   StyleTTS2Synthesizer synthesizer(store);
//   auto samples = synthesizer.synthesize(ids, mel.mel, mel.frames, 0.3f, 0.7f, 0);
//
// Every size is checked before it is used: no ids, fewer than one reference frame, a
// spectrogram that is not 80 × frames, or a model output that disagrees with the chain fail
// with StyleTTS2Error invalidTensorShape naming the stage. Other errors: noBucketAvailable
// (more than 256 ids), notInitialized (a model missing from the store), inferenceFailed (a
// failed prediction or a missing output, by stage); the store's errors pass through. The
// same inputs and seed give the same samples. Calls may run on several threads at once.
class StyleTTS2Synthesizer {
 public:
  static constexpr const char* logCategory = "StyleTTS2Synthesizer";

  explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

  // `referenceMel` is band-major: 80 bands of `referenceMelFrames` values.
  std::vector<float> synthesize(const std::vector<std::int32_t>& tokenIds,
                                const std::vector<float>& referenceMel,
                                std::int64_t referenceMelFrames, float alpha, float beta,
                                std::uint64_t noiseSeed) const;

  const std::shared_ptr<StyleTTS2ModelStore>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace drovan
