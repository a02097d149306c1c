/*
 * Converts float arrays, time points and UUID texts for the speaker's JSON form. The writers
 * return plain JSON values, while the readers check what they are given and report a bad value
 * through the JsonValue that holds it.
 */
#pragma once

// Shared pieces of the diarizer's keyed forms. Include only from source files: it brings in
// the JSON library.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "foundation/JsonEncoder.h"
#include "foundation/JsonError.h"
#include "foundation/JsonValue.h"
#include "foundation/UUID.h"

namespace drovan::speakerjson {

// Seconds between 1970-01-01 and 2001-01-01, the reference date of stored time points.
inline constexpr double referenceDateOffset = 978307200.0;

inline foundation::Json floats(std::span<const float> values) {
  foundation::Json array = foundation::Json::array();
  for (float v : values) array.push_back(foundation::JsonEncoder::floatValue(v));
  return array;
}

inline double dateValue(std::chrono::system_clock::time_point time) {
  // The reference date itself gives 0 and earlier times are negative: 1970-01-01 becomes
  // -978307200.
  return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceDateOffset;
}

inline std::chrono::system_clock::time_point date(const foundation::JsonValue& value) {
  const double seconds = value.as<double>();
  // NaN needs the first test, since comparing it with the bound would be false and let it through.
  if (!std::isfinite(seconds) || std::abs(seconds) > 1e11) {
    value.throwDataCorrupted("Date out of range");
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds + referenceDateOffset)));
}

// The 8-4-4-4-12 hexadecimal text of a UUID, in either case.
inline foundation::UUID uuid(const foundation::JsonValue& value) {
  const std::string text = value.as<std::string>();
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  // With 36 characters and dashes required at four of them, 32 digits remain, so nibble / 2 stays
  // within the 16 bytes.
  bool valid = text.size() == 36;
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      valid = c == '-';
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      valid = false;
      break;
    }
    // Even nibbles fill the high half of a byte, odd ones the low half: "a7" first gives 0xA0,
    // then 0xA7. Dashes do not advance the nibble count.
    bytes[nibble / 2] =
        static_cast<std::uint8_t>(bytes[nibble / 2] | (digit << (nibble % 2 ? 0 : 4)));
    ++nibble;
  }
  if (!valid) value.throwDataCorrupted("Invalid UUID string: " + text);
  return foundation::UUID(bytes);
}

}  // namespace drovan::speakerjson
