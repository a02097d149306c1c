/*
 * Turns audio that arrives in pieces of any size into fixed-size mel chunks with left and right
 * context. append only stores samples; nextChunk first has computeAvailableMel turn them into mel
 * frames, then cuts at most one chunk, so a caller repeats it until it returns nothing. Sample and
 * frame positions count from the start of the stream, and audioStart and melCacheStart translate
 * them into indices of the two trimmed buffers. Each buffer and its start must therefore change
 * together.
 */
#include "Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"

#include <algorithm>

namespace drovan {
namespace {

// The count must not be negative; one beyond the size empties the vector.
void dropFront(std::vector<float>& values, std::int64_t count) {
  const auto n = std::min<std::size_t>(values.size(), static_cast<std::size_t>(count));
  values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// computeAvailableMel reads the hop, window and FFT sizes back from the spectrogram instead of
// repeating these numbers.
AudioMelSpectrogram::Options Nemotron3StreamingFrontend::melOptions(float preemph) {
  AudioMelSpectrogram::Options options;
  options.sampleRate = int(Nemotron3Config::sampleRate);
  options.nMels = int(Nemotron3Config::melFeatures);
  options.nFFT = 512;
  options.hopLength = 160;
  options.winLength = 400;
  options.preemph = preemph;
  options.padTo = 1;
  options.logFloor = 5.9604645e-08f;
  options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  options.windowPeriodic = false;
  return options;
}

// Copies of this struct share one spectrogram object but have their own buffers and positions.
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(const Nemotron3Config& config)
    : config(config), mel(std::make_shared<AudioMelSpectrogram>(melOptions(0.0f))) {}

void Nemotron3StreamingFrontend::append(std::span<const float> samples) {
  audio.insert(audio.end(), samples.begin(), samples.end());
  // Counts the whole stream and does not shrink when the audio buffer is trimmed.
  samplesReceived += static_cast<std::int64_t>(samples.size());
}

// Configuration, spectrogram and pre-emphasis stay, so the next stream can start at once.
void Nemotron3StreamingFrontend::reset() {
  audio.clear();
  melCache.clear();
  audioStart = 0;
  samplesReceived = 0;
  melCacheStart = 0;
  melFramesComputed = 0;
  nextCoreMel = 0;
}

void Nemotron3StreamingFrontend::computeAvailableMel(bool flush) {
  const std::int64_t hop = mel->hopLength();
  const std::int64_t half = mel->nFFT() / 2;
  const std::int64_t win = mel->winLength();
  const std::int64_t R = samplesReceived;
  std::int64_t e = 0;
  if (flush) {
    // With 1000 samples, a hop of 160, a half span of 256 and a window of 400, a flush gives 1112
    // / 160 + 1 = 7 frames. Without it there are 744 / 160 + 1 = 5, since the sixth would need
    // samples up to 1056.
    e = R >= 1 ? (R + 2 * half - win) / hop + 1 : 0;
  } else {
    e = R >= half ? (R - half) / hop + 1 : 0;
  }
  // Frames are not computed twice, so audio appended after a flush does not alter those the flush
  // completed with zeros.
  if (melFramesComputed >= e) return;
  const std::int64_t f = melFramesComputed;
  const std::int64_t k = e - f;

  // Absolute samples [g, l): the spans of frames f … e − 1.
  const std::int64_t g = hop * f - half;
  const std::int64_t l = half + hop * (e - 1);
  // Frames 0 to 4 cover samples -256 to 896, which is 1152 values. Whatever the loop below does
  // not fill, before the stream or after its end, stays zero.
  std::vector<float> buffer(static_cast<std::size_t>(l - g), 0.0f);
  const std::int64_t held = audioStart + static_cast<std::int64_t>(audio.size());
  const std::int64_t from = std::max<std::int64_t>(g, audioStart);
  const std::int64_t to = std::min({R, l, held});
  auto x = [this](std::int64_t t) { return audio[static_cast<std::size_t>(t - audioStart)]; };
  for (std::int64_t t = from; t < to; ++t) {
    // The previous sample is always held (see the trimming below).
    buffer[static_cast<std::size_t>(t - g)] =
        t == 0 || t - 1 < audioStart ? x(t) : x(t) - preemph * x(t - 1);
  }
  const auto frames =
      mel->computeFlatTransposed(buffer, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, int(k));
  const auto values = static_cast<std::size_t>(k * Nemotron3Config::melFeatures);
  melCache.insert(
      melCache.end(), frames.mel.begin(),
      frames.mel.begin() + static_cast<std::ptrdiff_t>(std::min(values, frames.mel.size())));
  melFramesComputed = e;

  // Later frames need samples from one before the next frame's span on.
  const std::int64_t keepFrom = std::min(R, std::max<std::int64_t>(hop * e - half - 1, 0));
  if (keepFrom > audioStart) {
    dropFront(audio, keepFrom - audioStart);
    audioStart = keepFrom;
  }
}

std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::nextChunk(bool flush) {
  constexpr std::int64_t sub = Nemotron3Config::subsamplingFactor;
  constexpr std::int64_t F = Nemotron3Config::melFeatures;
  const std::int64_t lcMel = sub * config.chunkLeftContext;
  const std::int64_t rcMel = sub * config.chunkRightContext;
  const std::int64_t coreMel = sub * config.chunkLen;
  computeAvailableMel(flush);
  const std::int64_t M = melFramesComputed;
  const std::int64_t c0 = nextCoreMel;
  std::int64_t coreEnd = c0 + coreMel;
  if (coreMel < 1) return std::nullopt;  // a core of no frames would never advance
  // Without a flush, a core of 48 frames and a right context of 8 need 56 frames from c0 on; with
  // one, a single uncut frame is enough.
  if (flush ? c0 >= M : M < coreEnd + rcMel) return std::nullopt;

  // These limits only bite at a flush: with c0 = 96, a core of 48 and M = 120, the core ends at
  // 120 and has no right context.
  coreEnd = std::min(coreEnd, M);
  const std::int64_t rightOffset = std::min(M - coreEnd, rcMel);
  // The stream's first chunk has no left context, and early ones may have less than the full
  // amount.
  const std::int64_t leftOffset = std::min(c0, lcMel);
  const std::int64_t start = c0 - leftOffset;
  const std::int64_t length = coreEnd + rightOffset - start;

  Nemotron3Chunk chunk;
  // The array has the same size for every chunk; zeros fill what follows the valid frames, and
  // length tells how many are valid.
  chunk.features.assign(static_cast<std::size_t>(sub * config.chunkEncFrames() * F), 0.0f);
  const std::int64_t copied =
      std::min(length * F, static_cast<std::int64_t>(chunk.features.size()));
  std::copy_n(melCache.begin() + (start - melCacheStart) * F, copied, chunk.features.begin());
  chunk.length = length;
  chunk.leftOffset = leftOffset;
  chunk.rightOffset = rightOffset;
  // The core alone moves the position on, so the right context is used again as the start of the
  // next core.
  nextCoreMel = coreEnd;

  // The next chunk reaches back at most lcMel frames from coreEnd, so older frames can go, but
  // only after the copy above.
  const std::int64_t keep = coreEnd - lcMel;
  if (keep > melCacheStart) {
    dropFront(melCache, (keep - melCacheStart) * F);
    melCacheStart = keep;
  }
  return chunk;
}

}  // namespace drovan
