/*
 * Holds the fixed numbers of the SenseVoice recognizer and the encoder precisions with their text
 * names. The struct cannot be instantiated and serves only as a scope for constants. rawValue and
 * senseVoiceEncoderPrecision are inverses, so a new precision has to be added to both.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// Fixed constants of the SenseVoice Small recognizer.
struct SenseVoiceConfig {
  SenseVoiceConfig() = delete;

  static constexpr int featureDim = 560;
  static constexpr std::array<int, 5> buckets{128, 256, 512, 1024, 1800};
  // Language, emotion, event and text-normalization queries precede the speech frames.
  static constexpr int numQueryTokens = 4;
  static constexpr int blankId = 0;
  static constexpr std::int32_t defaultLanguage = 0;
  static constexpr std::int32_t defaultTextNorm = 15;
  static constexpr int sampleRate = 16000;
  static constexpr float waveformScale = 32768.0f;
  static constexpr int maxFrames = 1800;

  // Returns the first bucket that fits, which is the smallest only while the list is ascending:
  // 300 frames give 512.
  static constexpr int pickBucket(int frames) noexcept {
    for (int b : buckets) {
      if (b >= frames) return b;
    }
    // Longer input also gets 1800, so the result can be smaller than the frame count.
    return maxFrames;
  }
};

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

constexpr std::string_view rawValue(SenseVoiceEncoderPrecision p) noexcept {
  switch (p) {
    case SenseVoiceEncoderPrecision::int8:
      return "int8";
    case SenseVoiceEncoderPrecision::fp32:
      return "fp32";
    case SenseVoiceEncoderPrecision::fp16:
      break;
  }
  // Placed after the switch so that every path returns a value.
  return "fp16";
}

inline std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view raw) {
  if (raw == "fp16") return SenseVoiceEncoderPrecision::fp16;
  if (raw == "int8") return SenseVoiceEncoderPrecision::int8;
  if (raw == "fp32") return SenseVoiceEncoderPrecision::fp32;
  return std::nullopt;
}

}  // namespace drovan
