#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// A voice-style file as written:
//
//   {"style_ttl": {"data": [[[…256 numbers…] ×50]], "dims": [1, 50, 256], "type": "float32"},
//    "style_dp":  {"data": [[[…16 numbers…] ×8]],   "dims": [1, 8, 16],    "type": "float32"}}
//
// Every key is required; other keys are ignored. "type" is kept, never interpreted.
struct Supertonic3VoiceStyleData {
  struct Component {
    std::vector<std::vector<std::vector<float>>> data;
    std::vector<int> dims;
    std::string type;
    bool operator==(const Component&) const = default;
  };
  Component styleTtl;
  Component styleDp;

  // Throws foundation::JsonError for malformed JSON, a missing key or a value of another type.
  static Supertonic3VoiceStyleData decode(std::string_view json);
  // "style_ttl" then "style_dp"; in each "data", "dims", "type".
  std::string encode() const;

  bool operator==(const Supertonic3VoiceStyleData&) const = default;
};

// The two style matrices of a voice, flattened row after row, as the synthesizer feeds them.
struct Supertonic3VoiceStyle {
  std::string name;
  std::vector<float> ttlValues;
  std::vector<int> ttlDims;
  std::vector<float> dpValues;
  std::vector<int> dpDims;

  // Reads and checks a voice-style file: Supertonic3Error voiceStyleLoadFailed when it cannot
  // be read or decoded ("decode: …"), voiceStyleShapeMismatch when "style_ttl" is not
  // [1, 50, 256] (checked first) or "style_dp" is not [1, 8, 16]. The value count is not
  // compared with the dims here; the synthesizer refuses a short matrix.
  static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace drovan
