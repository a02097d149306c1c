#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Catalogue/Repo.h"

namespace drovan {

// The fixed numbers of the Orvessa synthesizer.
namespace OrvessaConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerFrame = 600;
inline constexpr int maxFrames = 4000;
inline constexpr int maxPhonemeLength = 510;
inline constexpr int prosodyChannels = 224;
inline constexpr int textChannels = 512;
inline constexpr float defaultSpeed = 1.0f;
}  // namespace OrvessaConstants

// The four Orvessa speakers. The speaker id is the position in `allCases`; a voice is British
// exactly when its raw value begins with "b".
class OrvessaVoice {
 public:
  enum Value { afHeart, bfIsabella, amPuck, bmFable };

  constexpr OrvessaVoice(Value value) : value_(value) {}
  // Exactly "af_heart", "bf_isabella", "am_puck" or "bm_fable"; nothing otherwise.
  static std::optional<OrvessaVoice> fromRawValue(std::string_view raw);
  static constexpr std::array<Value, 4> allCases = {afHeart, bfIsabella, amPuck, bmFable};

  constexpr Value value() const noexcept { return value_; }
  std::string rawValue() const;
  constexpr int speakerId() const noexcept { return static_cast<int>(value_); }
  bool isBritish() const { return rawValue().starts_with('b'); }

  friend constexpr bool operator==(OrvessaVoice a, OrvessaVoice b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// The two model generations: "1.0" speaks only af_heart, "1.2" all four voices.
class OrvessaVersion {
 public:
  enum Value { v10, v12 };

  constexpr OrvessaVersion(Value value) : value_(value) {}
  static std::optional<OrvessaVersion> fromRawValue(std::string_view raw);
  static constexpr std::array<Value, 2> allCases = {v10, v12};

  constexpr Value value() const noexcept { return value_; }
  std::string rawValue() const { return value_ == v10 ? "1.0" : "1.2"; }
  std::vector<OrvessaVoice> voices() const;
  bool hasVoice(OrvessaVoice voice) const;

  friend constexpr bool operator==(OrvessaVersion a, OrvessaVersion b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_;
};

// The two numeric precisions, each a folder of the hub repository per version.
class OrvessaVariant {
 public:
  enum Value { int8, fp32 };

  constexpr OrvessaVariant(Value value) : value_(value) {}
  static std::optional<OrvessaVariant> fromRawValue(std::string_view raw);
  static constexpr std::array<Value, 2> allCases = {int8, fp32};

  constexpr Value value() const noexcept { return value_; }
  std::string rawValue() const { return value_ == int8 ? "int8" : "fp32"; }
  std::string subdirectory() const { return rawValue(); }
  // The version 1.0 catalogue entry.
  Repo repo() const noexcept { return repo(OrvessaVersion::v10); }
  Repo repo(OrvessaVersion version) const noexcept;

  friend constexpr bool operator==(OrvessaVariant a, OrvessaVariant b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_;
};

}  // namespace drovan
