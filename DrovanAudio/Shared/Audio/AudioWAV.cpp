/*
 * Builds WAVE images in memory: a header computed from the total sample count, then the samples as
 * little-endian 16-bit values. The piecewise functions therefore count all pieces before writing
 * any. Float input goes through one conversion, so pcm16() followed by dataFromPcm16() gives the
 * same bytes as data() without normalization.
 */
#include "Shared/Audio/AudioWAV.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace drovan {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void putTag(std::vector<std::uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// The 44-byte header of a mono 16-bit image of `count` samples.
std::vector<std::uint8_t> header(std::size_t count, double sampleRate) {
  // Sizes and rates past 32 bits would wrap silently into a corrupt header.
  if (count > (0xFFFFFFFFull - 36) / 2)
    throw std::length_error("WAVE image: too many samples for a 32-bit data size");
  // Phrased positively so that NaN fails too. The upper bound also keeps rate * 2 below within 32
  // bits.
  if (!(sampleRate >= 0 && sampleRate < 2147483648.0))
    throw std::invalid_argument("WAVE image: sample rate out of range");
  const auto dataBytes = static_cast<std::uint32_t>(count * 2);
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  std::vector<std::uint8_t> out;
  // Reserves the whole image, so appending the samples does not reallocate.
  out.reserve(44 + dataBytes);
  putTag(out, "RIFF");
  // Counts everything after this field: 36 header bytes plus the samples, so 236 for 100 samples.
  put32(out, dataBytes + 36);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  // A 16-byte format body: PCM, one channel, rate, bytes per second, bytes per frame, bits per
  // sample.
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, rate);
  put32(out, rate * 2);
  put16(out, 2);
  put16(out, 16);
  putTag(out, "data");
  put32(out, dataBytes);
  return out;
}

// The cast truncates toward zero, so 0.5 becomes 16383, and -2 is clipped to -32767. NaN fails the
// comparison and yields 32767, which keeps it away from the integer cast.
std::int16_t pcmValue(float sample, float divisor) {
  const float s = sample / divisor;
  const float v = s < 1.0f ? std::max(s, -1.0f) * 32767.0f : 32767.0f;
  return static_cast<std::int16_t>(v);
}

void putSamples(std::vector<std::uint8_t>& out, std::span<const float> samples, float divisor) {
  for (float sample : samples) put16(out, static_cast<std::uint16_t>(pcmValue(sample, divisor)));
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate,
                                         bool normalize) {
  auto out = header(samples.size(), sampleRate);
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  // Silence has a peak of 0 and is left undivided.
  const bool divide = normalize && peak > 0.0f;
  putSamples(out, samples, divide ? peak : 1.0f);
  return out;
}

std::vector<std::uint8_t> AudioWAV::data(std::span<const std::span<const float>> pieces,
                                         double sampleRate,
                                         const std::function<void(std::size_t)>& written) {
  std::size_t count = 0;
  for (const auto& piece : pieces) count += piece.size();
  auto out = header(count, sampleRate);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    putSamples(out, pieces[i], 1.0f);
    // Called only after the piece's samples are copied, because the callee may release them.
    if (written) written(i);
  }
  return out;
}

std::vector<std::int16_t> AudioWAV::pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> values(samples.size());
  std::transform(samples.begin(), samples.end(), values.begin(),
                 [](float sample) { return pcmValue(sample, 1.0f); });
  return values;
}

std::vector<std::uint8_t> AudioWAV::dataFromPcm16(
    std::span<const std::span<const std::int16_t>> pieces, double sampleRate,
    const std::function<void(std::size_t)>& written) {
  std::size_t count = 0;
  for (const auto& piece : pieces) count += piece.size();
  auto out = header(count, sampleRate);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The cast keeps the bit pattern, so negative values are stored in two's complement.
    for (const std::int16_t value : pieces[i]) put16(out, static_cast<std::uint16_t>(value));
    if (written) written(i);
  }
  return out;
}

}  // namespace drovan
