#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// The compact English PocketTTS packs, in declaration order.
enum class PocketTtsSmallModel {
  english18m,
  english18mRefl,
  english7m,
  english7mRefl,
  english2m,
  english2mRefl,
  veltis31m,
};

namespace PocketTtsSmallPacks {
inline constexpr std::array<PocketTtsSmallModel, 7> allCases = {
    PocketTtsSmallModel::english18m, PocketTtsSmallModel::english18mRefl,
    PocketTtsSmallModel::english7m,  PocketTtsSmallModel::english7mRefl,
    PocketTtsSmallModel::english2m,  PocketTtsSmallModel::english2mRefl,
    PocketTtsSmallModel::veltis31m};

// "english_18m_2026-10", …, "veltis-31m-en".
std::string_view rawValue(PocketTtsSmallModel model) noexcept;
// Exact, case-sensitive match of a raw value.
std::optional<PocketTtsSmallModel> fromRawValue(std::string_view raw) noexcept;
// A user-facing name: a raw value in any letter case, or one of the pack's short names
// ("18m", "english-2m-refl", "veltis", …) in any case and with "_" for "-".
std::optional<PocketTtsSmallModel> fromName(std::string_view name);
// The pack's folder in the hub repository and in the cache ("v4/<raw value>" for the
// English packs, "veltis/veltis-31m-en" for the Veltis pack).
std::string repoSubdirectory(PocketTtsSmallModel model);
// The voice used when a call names none; every pack ships it as a key/value snapshot.
std::string defaultVoice(PocketTtsSmallModel model);
}  // namespace PocketTtsSmallPacks

}  // namespace drovan
