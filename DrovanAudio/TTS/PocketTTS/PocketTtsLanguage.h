#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// The PocketTTS language packs, in declaration order.
enum class PocketTtsLanguage {
  english,
  english2026Apr,
  french24L,
  german,
  german24L,
  italian,
  italian24L,
  portuguese,
  portuguese24L,
  spanish,
  spanish24L,
};

namespace PocketTtsLanguages {
inline constexpr std::array<PocketTtsLanguage, 11> allCases = {
    PocketTtsLanguage::english,       PocketTtsLanguage::english2026Apr,
    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,     PocketTtsLanguage::italian,
    PocketTtsLanguage::italian24L,    PocketTtsLanguage::portuguese,
    PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};

// The name used in messages ("english", "english_2026-04", "german_24l", …).
std::string_view rawValue(PocketTtsLanguage language) noexcept;
// Exact, case-sensitive match of a raw value.
std::optional<PocketTtsLanguage> fromRawValue(std::string_view raw) noexcept;
// The pack's folder in the hub repository and in the cache. The two English packs' folders
// differ from their raw values.
std::string repoSubdirectory(PocketTtsLanguage language);
int transformerLayers(PocketTtsLanguage language) noexcept;
float defaultTemperature(PocketTtsLanguage language) noexcept;
bool isEnglish(PocketTtsLanguage language) noexcept;
// The five packs whose voice cloning needs no speaker projection backfill.
bool skipsCloningBackfills(PocketTtsLanguage language) noexcept;
}  // namespace PocketTtsLanguages

}  // namespace drovan
