#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// Tiny StyleTTS2 chains written with the Core ML writer, publishing the engine's input names;
// multi-output stages name their outputs so that ascending order is the chain's order.
//
// What they compute, for ids x (N of them) and a reference spectrogram of mean μ:
//   text encoder  features [1, 2, N] = rows x and 10·x                      (H = 2)
//   BERT          hidden [1, T, 1] = x padded + attention mask;  d_en [1, 1, T] = x padded
//   ref encoder   style[i] = μ + i / 256
//   sampler       sampled[i] = noise_init[i] + features[i] + Σ embedding
//   duration      prosody [1, N, 1] = d_en;  logits [1, N, 2] = 100·d_en − 50 twice, so an id
//                 of 0 lasts one frame and any other id two
//   F0 source     f0 = en, noise = en / 2, harmonic = en + Σ s
//   decoder pre   x_pre [1, 512, 2F] = asr row 0 twice over time, in every channel
//   decoder up    waveform = harmonic + Σ ref, then x_pre flattened
namespace styletts2test {

struct Chain {
  // Values the reference encoder outputs (256 for a sound chain).
  std::int64_t styleValues = 256;
  // Extra positions on BERT's d_en (0 for a sound chain).
  std::int64_t dEnExtra = 0;
  // Channel repeats of the pre-decoder's features (256 gives 512 channels).
  std::int64_t decoderRepeats = 256;
  // One position too many on the text features' token axis, the prosody rows or the logits.
  bool featuresExtraColumn = false;
  bool prosodyExtraRow = false;
  bool logitsExtraRow = false;
  // Outputs of the duration predictor (2 for a sound chain; a third copies the logits).
  int durationOutputs = 2;
  // Samples the upsampling decoder keeps from the start of its waveform (0: all of them).
  std::int64_t waveformValues = 0;
  // The text encoder's token input name ("tokens" for a sound chain).
  const char* textEncoderInput = "tokens";
};

// Writes the eight default bundles and the bucket pair of `buckets` into `engineFolder`.
void writeChain(const std::filesystem::path& engineFolder, const Chain& chain = {},
                const std::vector<int>& buckets = {64});

}  // namespace styletts2test
