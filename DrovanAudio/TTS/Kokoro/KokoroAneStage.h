#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace drovan {

// The seven Core ML models of the Kokoro chain, in chain order.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

namespace KokoroAneStages {

inline constexpr std::array<KokoroAneStage, 7> allCases = {
    KokoroAneStage::albert,  KokoroAneStage::postAlbert, KokoroAneStage::alignment,
    KokoroAneStage::prosody, KokoroAneStage::noise,      KokoroAneStage::vocoder,
    KokoroAneStage::tail};

// "albert", "postAlbert", …: also the stage name the stage errors carry.
std::string_view rawValue(KokoroAneStage stage) noexcept;
// Exactly the seven raw values, case-sensitive.
std::optional<KokoroAneStage> fromRawValue(std::string_view rawValue) noexcept;
// The compiled folder: "KokoroAlbert.mlmodelc", …, "KokoroTail_v2.mlmodelc".
std::string_view bundleName(KokoroAneStage stage) noexcept;

}  // namespace KokoroAneStages
}  // namespace drovan
