/*
 * Translates a stage to its raw name or bundle folder by using the enumerator's number as an index
 * into one table, and a raw name back to its stage by searching the stages in chain order.
 */
#include "TTS/Kokoro/KokoroAneStage.h"

namespace drovan::KokoroAneStages {
namespace {

struct Names {
  std::string_view raw;
  std::string_view bundle;
};

// Row order must match the enumerators: prosody is 3 and reads row 3. Reordering only one side
// would load the wrong bundles.
constexpr std::array<Names, 7> kNames = {{
    {"albert", "KokoroAlbert.mlmodelc"},
    {"postAlbert", "KokoroPostAlbert.mlmodelc"},
    {"alignment", "KokoroAlignment.mlmodelc"},
    {"prosody", "KokoroProsody_v2.mlmodelc"},
    {"noise", "KokoroNoise_v2.mlmodelc"},
    {"vocoder", "KokoroVocoder.mlmodelc"},
    {"tail", "KokoroTail_v2.mlmodelc"},
}};

}  // namespace

std::string_view rawValue(KokoroAneStage stage) noexcept {
  return kNames[static_cast<std::size_t>(stage)].raw;
}

std::optional<KokoroAneStage> fromRawValue(std::string_view value) noexcept {
  for (auto stage : allCases) {
    if (rawValue(stage) == value) return stage;
  }
  return std::nullopt;
}

std::string_view bundleName(KokoroAneStage stage) noexcept {
  return kNames[static_cast<std::size_t>(stage)].bundle;
}

}  // namespace drovan::KokoroAneStages
