#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Catalogue/Repo.h"

namespace drovan {

// The language variants of the Kokoro synthesizer. Spanish and French share the English
// repository and models; only their voices and front ends differ.
enum class KokoroAneVariant { english, mandarin, japanese, spanish, french };

namespace KokoroAneVariants {

inline constexpr std::array<KokoroAneVariant, 5> allCases = {
    KokoroAneVariant::english, KokoroAneVariant::mandarin, KokoroAneVariant::japanese,
    KokoroAneVariant::spanish, KokoroAneVariant::french};

// "english", "mandarin", "japanese", "spanish", "french".
std::string_view rawValue(KokoroAneVariant variant) noexcept;
// Exactly the five raw values, case-sensitive.
std::optional<KokoroAneVariant> fromRawValue(std::string_view rawValue);

Repo repo(KokoroAneVariant variant) noexcept;
const std::string& defaultVoice(KokoroAneVariant variant);
// Whether voice packs lie in the repository folder's "voices" subfolder.
bool useVoicesSubdir(KokoroAneVariant variant) noexcept;
const std::vector<std::string>& knownVoices(KokoroAneVariant variant);

}  // namespace KokoroAneVariants
}  // namespace drovan
