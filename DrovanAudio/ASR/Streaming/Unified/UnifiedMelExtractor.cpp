/*
 * Turns a fixed-length sample window into the normalized mel array and frame count that the
 * encoder takes. The constructor fixes the spectrogram settings and the frame count, extract
 * checks the window and the spectrogram against them, and normalizeMelBins scales each bin over
 * the real audio only. Since the statistics leave out the padding, the zeros after the audio do
 * not shift the mean or the deviation.
 */
#include "ASR/Streaming/Unified/UnifiedMelExtractor.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioMel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// Centre padding yields one frame more than the whole hops in the window: 122880 samples give
// 122880 / 160 + 1 = 769 frames.
UnifiedMelExtractor::UnifiedMelExtractor(std::int64_t n, std::int64_t samples)
    : nMels(n), windowSamples(samples), totalFrames(samples / 160 + 1) {
  AudioMelSpectrogram::Options options;
  options.sampleRate = 16000;
  options.nMels = static_cast<int>(n);
  options.nFFT = 512;
  // Must equal the hopLength member and the 160 in totalFrames; otherwise extract rejects the
  // frame count or miscounts the valid frames.
  options.hopLength = 160;
  options.winLength = 400;
  options.preemph = 0.97f;
  options.padTo = 1;
  options.logFloor = 5.9604645e-08f;
  options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  options.windowPeriodic = false;
  mel = std::make_shared<AudioMelSpectrogram>(std::move(options));
}

void normalizeMelBins(std::span<const float> frameMajor, std::int64_t totalFrames,
                      std::int64_t nMels, std::int64_t validFrames, std::span<float> binMajor) {
  // Clearing everything first covers the frames after validFrames and the early return, so the
  // loops write only valid frames.
  std::fill(binMajor.begin(), binMajor.end(), 0.0f);
  validFrames = std::min(validFrames, totalFrames);
  if (validFrames <= 0) return;
  const float count = static_cast<float>(validFrames);
  // With one frame the deviation is 0, and dividing by n - 1 would be 0 / 0; a divisor of 1 makes
  // that frame come out as 0.
  const float divisor = validFrames == 1 ? 1.0f : static_cast<float>(validFrames - 1);
  for (std::int64_t bin = 0; bin < nMels; ++bin) {
    float sum = 0;
    for (std::int64_t t = 0; t < validFrames; ++t) sum += frameMajor[t * nMels + bin];
    const float mean = sum / count;
    float squares = 0;
    for (std::int64_t t = 0; t < validFrames; ++t) {
      const float deviation = frameMajor[t * nMels + bin] - mean;
      squares += deviation * deviation;
    }
    // The small addend keeps a bin with constant values from dividing by zero.
    const float scale = std::sqrt(squares / divisor) + 0.00001f;
    // The layout is transposed on the way: with 128 bins and 769 frames, bin 2 of frame 5 is read
    // at 5 * 128 + 2 = 642 and written at 2 * 769 + 5 = 1543.
    float* out = binMajor.data() + bin * totalFrames;
    for (std::int64_t t = 0; t < validFrames; ++t) {
      out[t] = (frameMajor[t * nMels + bin] - mean) / scale;
    }
  }
}

UnifiedMelExtractor::Features UnifiedMelExtractor::extract(std::span<const float> window,
                                                           std::int64_t validSamples) const {
  if (static_cast<std::int64_t>(window.size()) != windowSamples) {
    throw ASRError::processingFailed("Unified mel window holds " + std::to_string(window.size()) +
                                     " samples, expected " + std::to_string(windowSamples));
  }
  const auto flat = mel->computeFlatTransposed(
      window, 0.0f, AudioMelSpectrogram::PaddingMode::center, static_cast<int>(totalFrames));
  // normalizeMelBins indexes by these sizes without bounds checks, so both must match first.
  if (flat.numFrames != totalFrames ||
      static_cast<std::int64_t>(flat.mel.size()) != totalFrames * nMels) {
    throw ASRError::processingFailed("Unified mel spectrogram has " +
                                     std::to_string(flat.numFrames) + " frames, expected " +
                                     std::to_string(totalFrames));
  }
  // Counts whole hops without the extra centre frame: 122880 valid samples give 768 of 769 frames,
  // and the last frame is zeroed.
  const std::int64_t validFrames =
      std::clamp<std::int64_t>(std::max<std::int64_t>(validSamples, 0) / hopLength, 0, totalFrames);
  Features features;
  features.mel =
      coreml::MLMultiArray::make({1, nMels, totalFrames}, coreml::MLMultiArrayDataType::float32);
  normalizeMelBins(flat.mel, totalFrames, nMels, validFrames,
                   {static_cast<float*>(features.mel->dataPointer()),
                    static_cast<std::size_t>(nMels * totalFrames)});
  features.melLength = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(features.melLength->dataPointer())[0] =
      static_cast<std::int32_t>(validFrames);
  return features;
}

}  // namespace drovan
