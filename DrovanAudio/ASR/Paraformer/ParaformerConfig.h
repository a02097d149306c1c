/*
 * Holds the sizes, token ids and thresholds shared by the Paraformer stages, picks the encoder
 * input length and converts the precision to and from text.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace drovan {

// Fixed constants of the Paraformer Large Mandarin recognizer.
struct ParaformerConfig {
  ParaformerConfig() = delete;

  static constexpr int featureDim = 560;
  static constexpr int encoderDim = 512;
  static constexpr std::array<int, 5> encoderBuckets{128, 256, 512, 1024, 1800};
  // ParaformerManager cuts recordings to this length before it picks a bucket.
  static constexpr int decoderEncFrames = 512;
  static constexpr int decoderMaxTokens = 128;
  static constexpr int blankId = 0;
  static constexpr int sosId = 1;
  static constexpr int eosId = 2;
  static constexpr float cifThreshold = 1.0f;
  static constexpr float cifTailThreshold = 0.45f;
  static constexpr int sampleRate = 16000;
  static constexpr float waveformScale = 32768.0f;

  // Takes the first bucket that fits, so encoderBuckets must stay ascending: 300 frames give 512.
  // Above 1800 the result is smaller than `frames`, and the caller must shorten its input.
  static constexpr int pickEncoderBucket(int frames) noexcept {
    for (int b : encoderBuckets) {
      if (b >= frames) return b;
    }
    return 1800;
  }
};

enum class ParaformerPrecision { fp16, int8 };

constexpr std::string_view rawValue(ParaformerPrecision p) noexcept {
  return p == ParaformerPrecision::int8 ? "int8" : "fp16";
}

inline std::optional<ParaformerPrecision> paraformerPrecision(std::string_view raw) {
  if (raw == "fp16") return ParaformerPrecision::fp16;
  if (raw == "int8") return ParaformerPrecision::int8;
  return std::nullopt;
}

}  // namespace drovan
