#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "Shared/Audio/AudioMel.h"

namespace drovan {

// Takes a stream's audio piece by piece, computes each mel frame once as soon as its whole
// span has arrived, and cuts a chunk as soon as its core and full right context exist (at a
// flush, whatever is left). Mel frame t stands for the samples [t·160 − 256, t·160 + 256),
// samples before the stream counting as silence, with pre-emphasis 0.97 (the stream's first
// sample taken as it is): the framing of a centred spectrogram of the whole stream, so the
// chunks equal those of the whole-recording path. Memory stays bounded by one chunk window
// plus one FFT span. One caller at a time.
struct Nemotron3StreamingFrontend {
  explicit Nemotron3StreamingFrontend(const Nemotron3Config& config);

  Nemotron3Config config;
  std::shared_ptr<AudioMelSpectrogram> mel;
  float preemph = 0.97f;
  // Received samples from absolute sample audioStart on.
  std::vector<float> audio;
  std::int64_t audioStart = 0;
  std::int64_t samplesReceived = 0;
  // Computed mel frames from absolute frame melCacheStart on, melFeatures values each.
  std::vector<float> melCache;
  std::int64_t melCacheStart = 0;
  std::int64_t melFramesComputed = 0;
  // Absolute mel frame where the next chunk's core starts.
  std::int64_t nextCoreMel = 0;

  void append(std::span<const float> samples);
  void reset();
  // Computes every frame whose span has arrived; with `flush`, every frame of a centred
  // spectrogram of the samples received, the missing samples as zeros.
  void computeAvailableMel(bool flush);
  std::optional<Nemotron3Chunk> nextChunk(bool flush);

  // The spectrogram settings this front end and the whole-recording path share (the front
  // end applies the pre-emphasis itself and passes 0).
  static AudioMelSpectrogram::Options melOptions(float preemph);
};

}  // namespace drovan
