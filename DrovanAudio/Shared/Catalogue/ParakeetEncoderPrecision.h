/*
 * Gives each encoder precision a text name and a compiled model file name, and parses text by
 * comparing it with the names that the first mapping produces.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// Encoder weight variants of the Parakeet v3 transducer.
enum class ParakeetEncoderPrecision { int8, int8V2, int4 };

struct ParakeetEncoderPrecisions {
  // fromRawValue searches only this list, so an enumerator missing here can't be parsed.
  static constexpr std::array<ParakeetEncoderPrecision, 3> allCases{
      ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2,
      ParakeetEncoderPrecision::int4};

  static std::string rawValue(ParakeetEncoderPrecision p) {
    switch (p) {
      case ParakeetEncoderPrecision::int8V2:
        return "int8-v2";
      case ParakeetEncoderPrecision::int4:
        return "int4";
      // Besides int8, this catches any enumerator without its own case, so a new one needs a case
      // here and in encoderFileName.
      default:
        return "int8";
    }
  }
  static std::string encoderFileName(ParakeetEncoderPrecision p) {
    switch (p) {
      case ParakeetEncoderPrecision::int8V2:
        return "Encoder_v2.mlmodelc";
      case ParakeetEncoderPrecision::int4:
        return "EncoderInt4.mlmodelc";
      default:
        return "Encoder.mlmodelc";
    }
  }
  // Exact match of the three raw values.
  static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view text) {
    for (auto p : allCases) {
      if (text == rawValue(p)) return p;
    }
    return std::nullopt;
  }
};

}  // namespace drovan
