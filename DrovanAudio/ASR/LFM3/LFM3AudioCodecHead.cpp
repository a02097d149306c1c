/*
 * Splits the codec head file into weight, bias and window, and derives the synthesis basis from
 * the window. The basis is computed in double and narrowed to float only when stored.
 */
#include "ASR/LFM3/LFM3AudioCodecHead.h"

#include <cmath>
#include <numbers>
#include <string>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioFiles.h"

namespace drovan {

LFM3AudioCodecHead LFM3AudioCodecHead::load(const std::filesystem::path& url) {
  const std::vector<float> values = readFloat32File(url, fileFloats);
  const auto weightEnd = values.begin() + static_cast<std::ptrdiff_t>(spectrumWidth * featureWidth);
  const auto biasEnd = weightEnd + static_cast<std::ptrdiff_t>(spectrumWidth);
  LFM3AudioCodecHead head;
  // The three parts lie back to back: the weight ends at 656384, the bias at 657666, and the
  // remaining 1280 values are the window.
  head.linearWeight.assign(values.begin(), weightEnd);
  head.linearBias.assign(weightEnd, biasEnd);
  head.window.assign(biasEnd, values.end());
  head.basis = makeBasis(head.window);
  return head;
}

std::vector<float> LFM3AudioCodecHead::makeBasis(std::span<const float> window) {
  constexpr std::size_t n = frameLength;
  if (window.size() != n) {
    throw LFM3AudioError::invalidModel("codec window of " + std::to_string(window.size()) +
                                       " samples, expected " + std::to_string(n));
  }
  std::vector<float> basis(spectrumWidth * n, 0.0f);
  // (i * j) mod n keeps the angle small, so the table is exact to float precision even for
  // the highest bins.
  std::vector<double> cosines(n);
  std::vector<double> sines(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(t) / static_cast<double>(n);
    cosines[t] = std::cos(angle);
    sines[t] = std::sin(angle);
  }
  for (std::size_t i = 0; i < bins; ++i) {
    // Bins 1 to 639 stand for themselves and their conjugate twins, so they count twice. Bin 0 and
    // bin 640 have no twin.
    const double scale = (i == 0 || i == bins - 1) ? 1.0 : 2.0;
    float* real = basis.data() + i * n;
    float* imaginary = basis.data() + (bins + i) * n;
    // The sine of the first and last bin is zero at every sample, so their imaginary rows keep the
    // zeros they were created with.
    const bool hasImaginary = i >= 1 && i <= bins - 2;
    for (std::size_t j = 0; j < n; ++j) {
      // For bin 640 and sample 1279 the product 818560 reduces to 640, which is an angle of pi.
      const std::size_t t = (i * j) % n;
      const double w = static_cast<double>(window[j]) / static_cast<double>(n);
      real[j] = static_cast<float>(cosines[t] * scale * w);
      if (hasImaginary) imaginary[j] = static_cast<float>(-2.0 * w * sines[t]);
    }
  }
  return basis;
}

}  // namespace drovan
