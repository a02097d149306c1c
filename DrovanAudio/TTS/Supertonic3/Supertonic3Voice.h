#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// The ten built-in Supertonic 3 voices. Each has a voice-style file "voice_styles/<raw>.json"
// in the model folder and the hub repository.
enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };

struct Supertonic3Voices {
  static constexpr std::array<Supertonic3Voice, 10> allCases = {
      Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4,
      Supertonic3Voice::f5, Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3,
      Supertonic3Voice::m4, Supertonic3Voice::m5};
  static constexpr Supertonic3Voice defaultVoice = Supertonic3Voice::m1;

  // "F1" … "M5".
  static std::string_view rawValue(Supertonic3Voice voice);
  // Exact raw values only.
  static std::optional<Supertonic3Voice> fromRawValue(std::string_view raw);
  // Case-insensitive: "m3" and "M3" both give m3.
  static std::optional<Supertonic3Voice> fromName(std::string_view name);
  // "voice_styles/" + raw value + ".json", relative to the model folder.
  static std::string fileName(Supertonic3Voice voice);

  Supertonic3Voices() = delete;
};

}  // namespace drovan
