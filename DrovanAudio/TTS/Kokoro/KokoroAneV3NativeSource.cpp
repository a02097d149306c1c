/*
 * Turns an F0 curve into a harmonic signal, and such a signal into magnitude and phase rows. load
 * supplies the learned weights and basis that both computations read. harmonicSource accumulates a
 * phase per frame for each harmonic, interpolates it to samples in small blocks, takes the sines
 * and mixes them through tanh. harmonicFeatures pads a signal and applies the basis to it tile by
 * tile. Scratch buffers belong to each call, so the parameters are the only shared state.
 */
#include "TTS/Kokoro/KokoroAneV3NativeSource.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "TTS/Kokoro/KokoroAneV3Error.h"
#include "accelerate/VForce.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kInterpolationStep = 0.0033333334f;  // 1/300
constexpr float kSineAmplitude = 0.1f;
constexpr float kVoicedNoise = 0.003f;
constexpr float kUnvoicedNoise = 0.033333335f;
constexpr float kNoiseScale = 0.01f;
// F0 must exceed this for a frame to count as voiced; a frame at exactly 10 gets the constant
// noise term and no sine.
constexpr float kVoicedThreshold = 10.0f;
// Keeps the root's argument above zero, so a bin without energy reports a magnitude of 1e-7
// instead of 0.
constexpr float kMagnitudeFloor = 1e-14f;
// Half the 20-tap window, which places transform frame t around sample 5 · t.
constexpr int kPadding = 10;

bool allFinite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Inclusive running phase of harmonic k at each F0 frame, never wrapped. Each frame's mean
// increment is 300 single-precision additions in order; frames are independent, so they are
// summed side by side.
void framePhases(const std::vector<float>& f0, int k, std::vector<float>& increments,
                 std::vector<float>& sums, std::vector<float>& phases) {
  const std::size_t n = f0.size();
  for (std::size_t u = 0; u < n; ++u) {
    // Cycles per output sample: 240 Hz with k = 1 gives 0.01, hence about 3 cycles over the
    // frame's 300 samples.
    increments[u] = (f0[u] * static_cast<float>(k)) / 24000.0f;
    sums[u] = 0.0f;
  }
  for (int w = 0; w < KokoroAneV3NativeSource::upsampling; ++w) {
    for (std::size_t u = 0; u < n; ++u) sums[u] += increments[u];
  }
  // The total is kept in double so that rounding does not pile up over as many as 4000 frames; it
  // is narrowed only for the stored phase.
  double running = 0;
  for (std::size_t u = 0; u < n; ++u) {
    running += sums[u] / 300.0f;
    phases[u] = static_cast<float>(running) * kTwoPi * 300.0f;
  }
}

// Linear interpolation of the frame phases to samples [first, first + count), aligned on
// half samples.
void samplePhases(const std::vector<float>& frames, std::size_t first, std::size_t count,
                  float* samples) {
  const float last = static_cast<float>(frames.size() - 1);
  const int lastIndex = static_cast<int>(frames.size()) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    // Maps a sample's centre to a frame position. Sample 0 gives about -0.498, which the clamp
    // lifts to 0, so the first 150 samples hold the first frame's phase and the last ones hold the
    // last frame's.
    float g = (static_cast<float>(first + i) + 0.5f) * kInterpolationStep - 0.5f;
    g = std::max(std::min(g, last), 0.0f);
    const int i0 = static_cast<int>(std::floor(g));
    // At the last frame both indices are the same, which also makes a curve of one frame work.
    const int i1 = std::min(i0 + 1, lastIndex);
    const float t = g - static_cast<float>(i0);
    samples[i] = (1.0f - t) * frames[i0] + t * frames[i1];
  }
}

// Frames per block: the phase and sine scratch stays small (and in cache) instead of
// spanning the whole signal.
constexpr std::size_t kBlockFrames = 16;
// Transform frames per tile.
constexpr std::size_t kTileFrames = 256;

}  // namespace

KokoroAneV3NativeSource KokoroAneV3NativeSource::load(const std::filesystem::path& url) {
  const auto document = foundation::parseJson(foundation::FileManager::readFile(url));
  const foundation::JsonValue root(document);
  Parameters p;
  p.linearWeights = root.decode<std::vector<float>>("linear_weights");
  p.linearBias = root.decode<float>("linear_bias");
  p.realBasis = root.decode<std::vector<float>>("real_basis");
  p.imagBasis = root.decode<std::vector<float>>("imag_basis");
  // 11 × 20 = 220 values. harmonicFeatures walks the basis by pointer, so a shorter array would be
  // read past its end.
  const std::size_t basisSize = static_cast<std::size_t>(bins * window);
  if (p.linearWeights.size() != static_cast<std::size_t>(harmonics) ||
      p.realBasis.size() != basisSize || p.imagBasis.size() != basisSize ||
      !allFinite(p.linearWeights) || !allFinite(p.realBasis) || !allFinite(p.imagBasis) ||
      !std::isfinite(p.linearBias)) {
    throw KokoroAneV3Error::invalidInput("Invalid native source parameters");
  }
  return {std::move(p)};
}

std::vector<float> KokoroAneV3NativeSource::harmonicSource(const std::vector<float>& f0) const {
  // The upper limit also bounds the output at 1,200,000 samples, which fits the int lengths that
  // vForce takes.
  if (f0.empty() || f0.size() > static_cast<std::size_t>(maxF0Frames) || !allFinite(f0)) {
    throw KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames");
  }
  // A source built by hand, not by load(), must still not be read past.
  if (parameters.linearWeights.size() != static_cast<std::size_t>(harmonics)) {
    throw KokoroAneV3Error::invalidInput("Invalid native source parameters");
  }
  const std::size_t n = f0.size();
  const std::size_t count = n * upsampling;
  // Starting from the bias lets each harmonic add its share in place; tanh may follow only when
  // all nine are summed.
  std::vector<float> output(count, parameters.linearBias);
  std::vector<float> frames(n), increments(n), sums(n);
  std::vector<float> block(kBlockFrames * upsampling);  // phases, then their sines
  for (int k = 1; k <= harmonics; ++k) {
    framePhases(f0, k, increments, sums, frames);
    const float weight = parameters.linearWeights[k - 1];
    for (std::size_t firstFrame = 0; firstFrame < n; firstFrame += kBlockFrames) {
      // The last block may be short: 20 frames are handled as 16 and then 4.
      const std::size_t blockFrames = std::min(kBlockFrames, n - firstFrame);
      const int blockLength = static_cast<int>(blockFrames * upsampling);
      samplePhases(frames, firstFrame * upsampling, blockFrames * upsampling, block.data());
      accelerate::vvsinf(block.data(), block.data(), &blockLength);
      for (std::size_t f = 0; f < blockFrames; ++f) {
        const float pitch = f0[firstFrame + f];
        const float voiced = pitch > kVoicedThreshold ? 1.0f : 0.0f;
        // Comes to 0.00003 for a voiced frame and about 0.00033 for an unvoiced one. It is added
        // once per harmonic and scaled by that harmonic's weight.
        const float noise =
            (voiced * kVoicedNoise + (1.0f - voiced) * kUnvoicedNoise) * kNoiseScale;
        float* out = output.data() + (firstFrame + f) * upsampling;
        const float* sine = block.data() + f * upsampling;
        for (int w = 0; w < upsampling; ++w) {
          out[w] = out[w] + weight * (noise + voiced * (sine[w] * kSineAmplitude));
        }
      }
    }
  }
  const int length = static_cast<int>(count);
  accelerate::vvtanhf(output.data(), output.data(), &length);
  return output;
}

std::vector<float> KokoroAneV3NativeSource::harmonicFeatures(
    const std::vector<float>& waveform) const {
  if (waveform.empty() || !allFinite(waveform)) {
    throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");
  }
  const std::size_t basisSize = static_cast<std::size_t>(bins * window);
  if (parameters.realBasis.size() != basisSize || parameters.imagBasis.size() != basisSize) {
    throw KokoroAneV3Error::invalidInput("Invalid native source parameters");
  }
  const std::size_t n = waveform.size();
  std::vector<float> padded;
  padded.reserve(n + 2 * kPadding);
  // Repeating the edge samples, rather than adding zeros, avoids a step at either end of the
  // signal.
  padded.insert(padded.end(), kPadding, waveform.front());
  padded.insert(padded.end(), waveform.begin(), waveform.end());
  padded.insert(padded.end(), kPadding, waveform.back());

  // For 300 samples this is 61 frames: the last starts at padded index 300 and ends at 319, the
  // final element.
  const std::size_t frames = n / hop + 1;
  std::vector<float> result(static_cast<std::size_t>(2 * bins) * frames);
  // One tile of frames at a time: X (20 × tile) and Y = B · X (22 × tile), where rows
  // 0 … 10 of Y are real parts and 11 … 21 imaginary parts.
  std::vector<float> framed(static_cast<std::size_t>(window) * kTileFrames);
  std::vector<float> product(static_cast<std::size_t>(2 * bins) * kTileFrames);
  for (std::size_t first = 0; first < frames; first += kTileFrames) {
    const std::size_t tile = std::min(kTileFrames, frames - first);
    for (int j = 0; j < window; ++j) {
      float* row = framed.data() + j * kTileFrames;
      // Row j holds tap j of every frame in the tile, so the product below runs over adjacent
      // memory in its inner loop.
      for (std::size_t t = 0; t < tile; ++t) row[t] = padded[hop * (first + t) + j];
    }
    for (int b = 0; b < 2 * bins; ++b) {
      const float* basis = b < bins ? parameters.realBasis.data() + b * window
                                    : parameters.imagBasis.data() + (b - bins) * window;
      float* out = product.data() + b * kTileFrames;
      std::fill(out, out + tile, 0.0f);
      for (int j = 0; j < window; ++j) {
        const float coefficient = basis[j];
        const float* x = framed.data() + j * kTileFrames;
        for (std::size_t t = 0; t < tile; ++t) out[t] += coefficient * x[t];
      }
    }
    for (int b = 0; b < bins; ++b) {
      const float* re = product.data() + b * kTileFrames;
      // The two outer bins are treated as purely real, so their phase comes out as either 0 or π.
      const bool edgeBin = b == 0 || b == bins - 1;
      const float* im = product.data() + (bins + b) * kTileFrames;
      // Result rows span all frames while scratch rows span one full tile, even when the last tile
      // is short; hence the different strides and the offset by first.
      float* magnitude = result.data() + b * frames + first;
      float* phase = result.data() + (bins + b) * frames + first;
      for (std::size_t t = 0; t < tile; ++t) {
        const float imag = edgeBin ? 0.0f : im[t];
        magnitude[t] = std::sqrt(re[t] * re[t] + imag * imag + kMagnitudeFloor);
        phase[t] = std::atan2(imag, re[t]);
      }
    }
  }
  return result;
}

}  // namespace drovan
