/*
 * Turns audio samples into normalized log-mel frames. The constructor prepares the window, the
 * triangular filterbank and the transform setup once; compute() then pads the audio, windows and
 * transforms each frame, and projects its power spectrum onto the bands. compute() changes no
 * members and keeps its scratch buffers local to the call.
 */
#include "TTS/StyleTTS2/StyleTTS2MelExtractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "TTS/StyleTTS2/StyleTTS2Constants.h"
#include "accelerate/DFT.h"
#include "accelerate/VectorOps.h"

namespace drovan {
namespace {

// The two conversions are inverses: 700 Hz maps to 2595 · log10(2), about 781 mel, and back.
float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

}  // namespace

void StyleTTS2MelExtractor::SetupDeleter::operator()(accelerate::vDSP_DFT_SetupStruct* s) const {
  accelerate::vDSP_DFT_DestroySetup(s);
}

StyleTTS2MelExtractor::StyleTTS2MelExtractor()
    : StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
                            StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
                            StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                            StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon) {}

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels,
                                             int filterSampleRate, float mean, float std,
                                             float logEpsilon)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1) {
  // Checked before anything is allocated: the window offset must not be negative, and the hop and
  // sizes are used as divisors later.
  if (nFFT < 2 || winLength < 1 || winLength > nFFT || hopLength < 1 || nMels < 1 ||
      filterSampleRate < 1) {
    throw std::invalid_argument(
        "mel extractor: the window must fit the transform and every "
        "size must be positive");
  }
  window_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
  // Centres the window in the longer transform and leaves zeros on both sides. With 2048 and 1200
  // the offset is 424, so the window occupies 424 to 1623.
  const int offset = (nFFT_ - winLength_) / 2;
  for (int i = 0; i < winLength_; ++i) {
    // Dividing by winLength_ rather than winLength_ - 1 gives the periodic Hann form: 0 at i = 0
    // and a peak of 1 at i = 600 for a length of 1200.
    window_[static_cast<std::size_t>(offset + i)] =
        0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) /
                                static_cast<float>(winLength_)));
  }

  const float low = hzToMel(0.0f);
  const float high = hzToMel(static_cast<float>(filterSampleRate) / 2.0f);
  // Band m rises from edge m to edge m + 1 and falls to edge m + 2, so 80 bands need 82 edges,
  // evenly spaced in mel.
  std::vector<float> edges(static_cast<std::size_t>(nMels_) + 2);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i] = melToHz(low + static_cast<float>(i) / static_cast<float>(nMels_ + 1) * (high - low));
  }
  filterbank_.assign(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(nFreqBins_), 0.0f);
  for (int m = 0; m < nMels_; ++m) {
    const float left = edges[static_cast<std::size_t>(m)];
    const float centre = edges[static_cast<std::size_t>(m) + 1];
    const float right = edges[static_cast<std::size_t>(m) + 2];
    float* band = filterbank_.data() + static_cast<std::size_t>(m) * nFreqBins_;
    for (int k = 0; k < nFreqBins_; ++k) {
      // Bin spacing follows filterSampleRate: 16000 / 2048 = 7.8125 Hz, which puts bin 1024 at
      // 8000 Hz, the top edge.
      const float f =
          static_cast<float>(k) * static_cast<float>(filterSampleRate) / static_cast<float>(nFFT_);
      if (f < left || f > right) continue;
      float weight = 0.0f;
      if (f <= centre) {
        const float denominator = centre - left;
        // When two edges coincide the slope has no width; the weight becomes 0 instead of the
        // result of 0 / 0.
        weight = denominator > 0.0f ? (f - left) / denominator : 0.0f;
      } else {
        const float denominator = right - centre;
        weight = denominator > 0.0f ? (right - f) / denominator : 0.0f;
      }
      band[k] = std::max(weight, 0.0f);
    }
  }
  setup_.reset(accelerate::vDSP_DFT_zop_CreateSetup(
      nullptr, static_cast<accelerate::vDSP_Length>(nFFT_), accelerate::vDSP_DFT_FORWARD));
}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() = default;

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(
    const std::vector<float>& audio) const {
  const std::int64_t n = static_cast<std::int64_t>(audio.size());
  // Padding by half a transform centres frame t on sample t · hopLength_.
  const std::int64_t pad = nFFT_ / 2;
  std::vector<float> padded;
  if (n == 0) {
    padded.assign(static_cast<std::size_t>(2 * pad), 0.0f);
  } else {
    padded.resize(static_cast<std::size_t>(n + 2 * pad));
    for (std::int64_t k = 0; k < pad; ++k) {
      // Mirrors around the end samples without repeating them: with pad 2, a b c d becomes c b a b
      // c d c b. The clamps keep indices valid when the recording is shorter than the pad.
      padded[static_cast<std::size_t>(k)] =
          audio[static_cast<std::size_t>(std::min(n - 1, pad - k))];
    }
    std::copy(audio.begin(), audio.end(), padded.begin() + pad);
    for (std::int64_t j = 0; j < pad; ++j) {
      padded[static_cast<std::size_t>(pad + n + j)] =
          audio[static_cast<std::size_t>(std::max<std::int64_t>(0, n - 2 - j))];
    }
  }
  const std::int64_t length = static_cast<std::int64_t>(padded.size());
  Result result;
  // Counts the hops that fit completely. One second at 24000 Hz with 2048 and 300 gives 24000 /
  // 300 + 1 = 81 frames; empty audio, padded to 2048 zeros, gives 1.
  result.frames = length < nFFT_ ? 0 : (length - nFFT_) / hopLength_ + 1;
  result.mel.assign(static_cast<std::size_t>(nMels_ * result.frames), 0.0f);

  const std::size_t size = static_cast<std::size_t>(nFFT_);
  std::vector<float> frame(size), zeros(size, 0.0f), re(size), im(size), power(nFreqBins_, 0.0f);
  for (std::int64_t t = 0; t < result.frames; ++t) {
    if (setup_) {
      accelerate::vDSP_vmul(padded.data() + t * hopLength_, 1, window_.data(), 1, frame.data(), 1,
                            size);
      accelerate::vDSP_DFT_Execute(setup_.get(), frame.data(), zeros.data(), re.data(), im.data());
      // For real input the upper half of the spectrum mirrors the lower, so nFFT_ / 2 + 1 bins
      // carry all the power.
      for (int k = 0; k < nFreqBins_; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    }
    for (int m = 0; m < nMels_; ++m) {
      float v = 0.0f;
      accelerate::vDSP_dotpr(filterbank_.data() + static_cast<std::size_t>(m) * nFreqBins_, 1,
                             power.data(), 1, &v, static_cast<accelerate::vDSP_Length>(nFreqBins_));
      // The epsilon keeps the logarithm finite in silence: with 1e-5, mean -4 and std 4, a zero
      // band becomes (-11.51 + 4) / 4, about -1.88.
      result.mel[static_cast<std::size_t>(m * result.frames + t)] =
          (std::log(logEps_ + v) - mean_) / std_;
    }
  }
  return result;
}

}  // namespace drovan
