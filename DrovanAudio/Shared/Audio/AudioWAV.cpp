#include "Audio/AudioWAV.h"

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

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate,
                                         bool normalize) {
  // Sizes and rates past 32 bits would wrap silently into a corrupt header.
  if (samples.size() > (0xFFFFFFFFull - 36) / 2)
    throw std::length_error("WAVE image: too many samples for a 32-bit data size");
  if (!(sampleRate >= 0 && sampleRate < 2147483648.0))
    throw std::invalid_argument("WAVE image: sample rate out of range");
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  const bool divide = normalize && peak > 0.0f;

  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  std::vector<std::uint8_t> out;
  out.reserve(44 + dataBytes);
  putTag(out, "RIFF");
  put32(out, dataBytes + 36);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, rate);
  put32(out, rate * 2);
  put16(out, 2);
  put16(out, 16);
  putTag(out, "data");
  put32(out, dataBytes);
  for (float sample : samples) {
    const float s = divide ? sample / peak : sample;
    const float v = s < 1.0f ? std::max(s, -1.0f) * 32767.0f : 32767.0f;
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return out;
}

}  // namespace drovan
