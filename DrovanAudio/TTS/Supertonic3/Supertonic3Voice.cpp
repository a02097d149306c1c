/*
 * Ties each voice to its raw name, from which both the lookups and the style file's path are
 * built.
 */
#include "TTS/Supertonic3/Supertonic3Voice.h"

namespace drovan {

std::string_view Supertonic3Voices::rawValue(Supertonic3Voice voice) {
  // Indexed by the enum's value, so the order must follow Supertonic3Voice: m1 has value 5 and
  // gives "M1".
  static constexpr std::array<std::string_view, 10> raws = {"F1", "F2", "F3", "F4", "F5",
                                                            "M1", "M2", "M3", "M4", "M5"};
  return raws[static_cast<std::size_t>(voice)];
}

std::optional<Supertonic3Voice> Supertonic3Voices::fromRawValue(std::string_view raw) {
  for (auto voice : allCases)
    if (rawValue(voice) == raw) return voice;
  return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voices::fromName(std::string_view name) {
  std::string upper(name);
  // Changes ASCII letters alone, whatever the locale.
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return fromRawValue(upper);
}

std::string Supertonic3Voices::fileName(Supertonic3Voice voice) {
  return "voice_styles/" + std::string(rawValue(voice)) + ".json";
}

}  // namespace drovan
