/*
 * Turns samples into log-mel frames: each stretch of signal is windowed, transformed, reduced to
 * magnitudes, weighted by triangular mel filters, floored and put through the natural log. The
 * window and filterbank are computed once per process and given to each extractor. The filterbank
 * is one flat table with a row of kBins weights per band, a layout that its builder and extract()
 * must agree on. Padding of half a window at both ends centres frame t on sample t × hop.
 */
#include "TTS/LuxTTS/LuxTtsMelExtractor.h"

#include <algorithm>
#include <cmath>

#include "TTS/LuxTTS/LuxTtsConstants.h"
#include "accelerate/VForce.h"
#include "accelerate/VectorOps.h"

namespace drovan {
namespace {

// The spectrum of a real signal is symmetric, so bins 0 to nFFT / 2 hold all of it.
constexpr int kBins = LuxTtsConstants::nFFT / 2 + 1;

const std::vector<float>& sharedWindow() {
  static const std::vector<float> window = [] {
    std::vector<float> w(LuxTtsConstants::nFFT);
    // A periodic Hann window over single-precision arithmetic, with 6.283185 (one unit below
    // the float 2π) as the model's front end was trained with.
    for (int i = 0; i < LuxTtsConstants::nFFT; ++i) {
      // Dividing by nFFT and not nFFT − 1 makes the window periodic: it is 0 at i = 0, peaks
      // halfway and does not come back to 0 at the last sample.
      w[static_cast<std::size_t>(i)] =
          0.5f * (1.0f - std::cos(static_cast<float>(i) * 6.283185f /
                                  static_cast<float>(LuxTtsConstants::nFFT)));
    }
    return w;
  }();
  return window;
}

const std::vector<float>& sharedFilterbank() {
  static const std::vector<float> bank = [] {
    const int nMels = LuxTtsConstants::nMels;
    const double fMax = LuxTtsConstants::melSampleRate / 2.0;
    // The top of the range in mels: for 12 000 Hz about 3266. The edges are spaced evenly in mels
    // and then turned back into Hz.
    const double melMax = 2595.0 * std::log10(1.0 + fMax / 700.0);
    // Two more edges than bands, because band m rises from edge m to m + 1 and falls to m + 2;
    // neighbouring bands overlap by half.
    std::vector<double> edges(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) {
      edges[i] =
          700.0 *
          (std::pow(10.0, (melMax * static_cast<double>(i) / (nMels + 1) + 0.0) / 2595.0) - 1.0);
    }
    std::vector<float> flat(static_cast<std::size_t>(nMels) * kBins, 0.0f);
    for (int m = 0; m < nMels; ++m) {
      const double left = edges[static_cast<std::size_t>(m)];
      const double centre = edges[static_cast<std::size_t>(m) + 1];
      const double right = edges[static_cast<std::size_t>(m) + 2];
      for (int k = 0; k < kBins; ++k) {
        const double f = fMax * k / (kBins - 1);
        // The lower of the two slopes is 1 at the centre and negative outside the triangle, which
        // the clamp below turns into 0. With edges 100, 200 and 300 Hz, 150 Hz weighs 0.5 and 350
        // Hz gives −0.5, stored as 0.
        const double weight =
            std::min((right - f) / (right - centre), (f - left) / (centre - left));
        const float value = static_cast<float>(weight);
        flat[static_cast<std::size_t>(m) * kBins + static_cast<std::size_t>(k)] =
            value < 0.0f ? 0.0f : value;
      }
    }
    return flat;
  }();
  return bank;
}

}  // namespace

// fftSetup_ is built from the member nFFT, so nFFT has to stay declared before it in the class.
LuxTtsMelExtractor::LuxTtsMelExtractor()
    : nFFT(LuxTtsConstants::nFFT),
      hop(LuxTtsConstants::hopLength),
      nMels(LuxTtsConstants::nMels),
      sampleRate(LuxTtsConstants::melSampleRate),
      hannWindow(sharedWindow()),
      melFilterbankFlat(sharedFilterbank()),
      fftSetup_(accelerate::vDSP_DFT_zop_CreateSetup(
          nullptr, static_cast<accelerate::vDSP_Length>(nFFT), accelerate::vDSP_DFT_FORWARD)) {}

// Rounds to the nearest whole hop, halves upward: with a hop of 256, 127 samples give 0 frames,
// 383 give 1 and 384 give 2.
std::size_t LuxTtsMelExtractor::frameCount(std::size_t sampleCount) noexcept {
  const std::size_t hop = LuxTtsConstants::hopLength;
  return (sampleCount + hop / 2) / hop;
}

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(const std::vector<float>& audio) const {
  const std::size_t n = audio.size();
  const std::size_t frames = frameCount(n);
  // The empty check also protects `n - 1` below, which would wrap around for n = 0. A failed
  // transform setup gives an empty result too, not an exception.
  if (n == 0 || frames == 0 || !fftSetup_) return {};

  // Reflection about the first and last sample without repeating them; a signal of 512
  // samples or fewer has its reflected indices clamped into it.
  const std::size_t pad = static_cast<std::size_t>(nFFT) / 2;
  std::vector<float> extended(n + static_cast<std::size_t>(nFFT));
  // With a pad of 512 the first value is audio[512] and the last audio[1], just ahead of audio[0].
  for (std::size_t k = 0; k < pad; ++k) extended[k] = audio[std::min(n - 1, pad - k)];
  std::copy(audio.begin(), audio.end(), extended.begin() + static_cast<std::ptrdiff_t>(pad));
  for (std::size_t m = 0; m < pad; ++m) {
    // The tail starts at audio[n - 2]; comparing n with m + 2 first keeps the unsigned subtraction
    // from wrapping.
    extended[pad + n + m] = audio[n >= m + 2 ? n - 2 - m : 0];
  }

  const std::size_t size = static_cast<std::size_t>(nFFT);
  const auto length = static_cast<accelerate::vDSP_Length>(size);
  const int binCount = kBins;
  const int bandCount = nMels;
  const float minimum = LuxTtsConstants::logMelFloor;
  std::vector<float> frame(size), zeros(size, 0.0f), re(size), im(size), magnitude(kBins);
  std::vector<std::vector<float>> result(frames,
                                         std::vector<float>(static_cast<std::size_t>(nMels)));
  for (std::size_t t = 0; t < frames; ++t) {
    accelerate::vDSP_vmul(extended.data() + t * static_cast<std::size_t>(hop), 1, hannWindow.data(),
                          1, frame.data(), 1, length);
    accelerate::vDSP_DFT_Execute(fftSetup_.get(), frame.data(), zeros.data(), re.data(), im.data());
    const accelerate::DSPSplitComplex spectrum{re.data(), im.data()};
    accelerate::vDSP_zvmags(&spectrum, 1, magnitude.data(), 1, kBins);
    // vDSP_zvmags gives squared magnitudes, and the filters are applied to plain ones, hence the
    // root, taken in place.
    accelerate::vvsqrtf(magnitude.data(), magnitude.data(), &binCount);
    float* bands = result[t].data();
    for (int m = 0; m < nMels; ++m) {
      accelerate::vDSP_dotpr(melFilterbankFlat.data() + static_cast<std::size_t>(m) * kBins, 1,
                             magnitude.data(), 1, bands + m, kBins);
    }
    // The floor has to come before the log, or a silent band would become minus infinity.
    accelerate::vDSP_vthr(bands, 1, &minimum, bands, 1,
                          static_cast<accelerate::vDSP_Length>(nMels));
    accelerate::vvlogf(bands, bands, &bandCount);
  }
  return result;
}

}  // namespace drovan
