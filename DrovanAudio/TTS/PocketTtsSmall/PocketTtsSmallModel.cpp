/*
 * Translates between pack identifiers, their names, folders and voices. One constant table holds a
 * row per pack, and lookups by identifier index it directly, while lookups by name scan it.
 * User-typed names are normalized first and then tried as raw values and as short names. Nothing
 * here changes after start-up, so no locking is needed.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallModel.h"

#include <algorithm>

namespace drovan::PocketTtsSmallPacks {
namespace {

struct PackNames {
  PocketTtsSmallModel model;
  std::string_view raw;
  std::array<std::string_view, 4> aliases;  // unused places empty
};

// Rows must stay in the enum's declaration order, because entry() uses the enum's numeric value as
// the index without a check: english2m is 4, so its row must be the fifth.
constexpr std::array<PackNames, 7> kPacks = {{
    {PocketTtsSmallModel::english18m, "english_18m_2026-10", {"18m", "english-18m"}},
    {PocketTtsSmallModel::english18mRefl,
     "english_18m_refl_2026-10",
     {"18m-refl", "english-18m-refl"}},
    {PocketTtsSmallModel::english7m, "english_7m_2026-10", {"7m", "english-7m"}},
    {PocketTtsSmallModel::english7mRefl, "english_7m_refl_2026-10", {"7m-refl", "english-7m-refl"}},
    {PocketTtsSmallModel::english2m, "english_2m_2026-10", {"2m", "english-2m"}},
    {PocketTtsSmallModel::english2mRefl, "english_2m_refl_2026-10", {"2m-refl", "english-2m-refl"}},
    {PocketTtsSmallModel::veltis31m,
     "veltis-31m-en",
     {"veltis", "veltis-31m", "veltis31m", "veltis-31m-en"}},
}};

const PackNames& entry(PocketTtsSmallModel model) noexcept {
  return kPacks[static_cast<std::size_t>(model)];
}

}  // namespace

std::string_view rawValue(PocketTtsSmallModel model) noexcept { return entry(model).raw; }

std::optional<PocketTtsSmallModel> fromRawValue(std::string_view raw) noexcept {
  for (const auto& pack : kPacks) {
    if (pack.raw == raw) return pack.model;
  }
  return std::nullopt;
}

std::optional<PocketTtsSmallModel> fromName(std::string_view name) {
  // Pack names are ASCII, so an ASCII lower-casing decides every match.
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  // Raw values are tried before underscores become dashes, since the English ones contain
  // underscores. "English_2M_Refl" is no raw value once lowered, but then turns into
  // "english-2m-refl" and matches a short name.
  if (const auto exact = fromRawValue(lowered)) return exact;
  std::replace(lowered.begin(), lowered.end(), '_', '-');
  for (const auto& pack : kPacks) {
    // Unused alias places are empty strings, so without the empty check an empty name would match
    // the first pack.
    if (!lowered.empty() &&
        std::find(pack.aliases.begin(), pack.aliases.end(), lowered) != pack.aliases.end()) {
      return pack.model;
    }
  }
  return std::nullopt;
}

std::string repoSubdirectory(PocketTtsSmallModel model) {
  if (model == PocketTtsSmallModel::veltis31m) return "veltis/veltis-31m-en";
  return "v4/" + std::string(rawValue(model));
}

std::string defaultVoice(PocketTtsSmallModel model) {
  return model == PocketTtsSmallModel::veltis31m ? "default" : "alba";
}

}  // namespace drovan::PocketTtsSmallPacks
