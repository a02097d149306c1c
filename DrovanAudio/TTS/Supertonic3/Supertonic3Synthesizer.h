#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace drovan {

class Supertonic3ModelStore;
struct Supertonic3UnicodeProcessor;
struct Supertonic3VoiceStyle;

// Turns one chunk of text into samples with the four Supertonic 3 models of a store: the
// duration predictor gives the length of the speech, the text encoder a text embedding, the
// vector estimator turns Gaussian noise into an acoustic latent over `totalSteps` denoising
// steps (padded to a Neural Engine bucket where the store uses fixed-length models, cropped
// back after), and the vocoder a waveform, cut to the predicted length.
//
//   Supertonic3Synthesizer synthesizer{store, processor};
//   auto [samples, seconds] = synthesizer.synthesize("Hello.", "en", style, 8, 1.05f);
//
// Errors are Supertonic3Error: notInitialized (a model missing from the store),
// inferenceFailed (a failed prediction or missing output, named by stage; a predicted duration
// that cannot become a sample count at "duration_predictor"; a negative `totalSteps` at
// "vector_estimator" before any model runs), invalidTensorShape (stage "tensor" for a voice
// style whose values do not fill its dims, "vector_estimator" for a latent of the wrong size);
// the processor's and the store's errors pass through. A value: copies share the store and
// the processor, and several calls may run at once.
struct Supertonic3Synthesizer {
  struct Result {
    std::vector<float> samples;
    float duration = 0;  // seconds, after the speed rule
  };
  // Uniform values in [0, 1); empty means the system's random generator (unseeded noise).
  using UniformSource = std::function<float()>;

  std::shared_ptr<Supertonic3ModelStore> store;
  std::shared_ptr<const Supertonic3UnicodeProcessor> processor;
  // Tests set a reproducible source here.
  UniformSource uniformSource;

  Result synthesize(const std::string& text, const std::string& language,
                    const Supertonic3VoiceStyle& style, int totalSteps, float speed) const;

  // `count` Gaussian values by the Box–Muller rule: u1, then u2, each drawn from `uniform`.
  static std::vector<float> gaussianNoise(std::size_t count, const UniformSource& uniform);
  // A uniform value in [0, 1) with 24-bit resolution from the system's generator.
  static float systemUniform();
};

}  // namespace drovan
