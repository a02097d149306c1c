#pragma once

#include <filesystem>
#include <vector>

namespace drovan {

// The harmonic excitation of the third-generation Kokoro waveform generator, computed on the
// processor: an F0 curve (Hz, one value per 300 output samples) becomes a 24 kHz
// harmonic-plus-noise signal (nine harmonics merged by a learned linear layer and tanh), and
// that signal the 11 magnitude and 11 phase rows of a short-time transform with a learned
// basis, the source-generator model's input "har".
//
//   auto source = KokoroAneV3NativeSource::load(fast / "native-source.json");
//   auto har = source.harmonicFeatures(source.harmonicSource(f0));  // 22 × (60·n + 1)
//
// A plain value: both computations are deterministic (the noise term is a constant per
// frame), keep no state and may run concurrently. Bad input throws KokoroAneV3Error
// invalidInput.
struct KokoroAneV3NativeSource {
  struct Parameters {
    std::vector<float> linearWeights;  // 9: harmonic k at k − 1
    float linearBias = 0;
    std::vector<float> realBasis;  // 11 bins × 20 taps, row-major
    std::vector<float> imagBasis;  // same layout
  };

  static constexpr int sampleRate = 24000;
  static constexpr int upsampling = 300;
  static constexpr int harmonics = 9;
  static constexpr int maxF0Frames = 4000;
  static constexpr int window = 20;
  static constexpr int hop = 5;
  static constexpr int bins = 11;

  Parameters parameters;

  // "native-source.json": members "linear_weights" (9), "linear_bias", "real_basis" (220) and
  // "imag_basis" (220). File and JSON errors pass through; wrong lengths or non-finite values
  // are invalidInput "Invalid native source parameters".
  static KokoroAneV3NativeSource load(const std::filesystem::path& url);

  // 300 · n samples for n = 1 … 4000 finite F0 values.
  std::vector<float> harmonicSource(const std::vector<float>& f0) const;
  // 22 rows × (⌊N / 5⌋ + 1) frames, row-major, for N ≥ 1 finite samples: rows 0 … 10 the
  // magnitudes of bins 0 … 10, rows 11 … 21 their phases.
  std::vector<float> harmonicFeatures(const std::vector<float>& waveform) const;
};

}  // namespace drovan
