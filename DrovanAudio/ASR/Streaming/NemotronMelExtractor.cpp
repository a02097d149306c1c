/*
 * The constructor fixes the spectrogram's settings once, and each extraction then computes frames
 * one after another and transposes them into the bin-by-bin layout of the returned array.
 */
#include "ASR/Streaming/NemotronMelExtractor.h"

#include "Shared/Audio/AudioMel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

NemotronMelExtractor::NemotronMelExtractor(std::int64_t n) : nMels(n) {
  AudioMelSpectrogram::Options options;
  options.sampleRate = 16000;
  options.nMels = static_cast<int>(n);
  options.nFFT = 512;
  options.hopLength = 160;
  options.winLength = 400;
  options.preemph = 0.97f;
  options.padTo = 1;
  options.logFloor = 5.9604645e-08f;
  options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  options.windowPeriodic = false;
  mel = std::make_shared<AudioMelSpectrogram>(std::move(options));
}

std::shared_ptr<coreml::MLMultiArray> NemotronMelExtractor::extract(
    std::span<const float> samples) const {
  const auto flat =
      mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  const std::int64_t frames = flat.numFrames;
  auto array =
      coreml::MLMultiArray::make({1, nMels, frames}, coreml::MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(array->dataPointer());
  // Source rows are frames and destination rows are mel bins, so a value moves from t * nMels + m
  // to m * frames + t. With 128 bins and 10 frames, bin 2 of frame 3 goes from index 386 to index
  // 23.
  for (std::int64_t t = 0; t < frames; ++t) {
    const float* frame = flat.mel.data() + t * nMels;
    for (std::int64_t m = 0; m < nMels; ++m) out[m * frames + t] = frame[m];
  }
  return array;
}

}  // namespace drovan
