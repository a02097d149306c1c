/*
 * Maps each language to its text code and encoder prompt id through one constexpr table, indexed
 * directly by the enum's numeric value. The accessors read a row by that index, while the reverse
 * lookup scans the rows for a matching text. The list of languages is derived from the same table
 * at compile time, so the two can't drift apart.
 */
#include "Shared/Catalogue/NemotronUnifiedLanguage.h"

#include <array>

namespace drovan {

namespace {

struct LanguageRow {
  NemotronUnifiedLanguage language;
  std::string_view raw;
  std::int32_t promptId;
};

using L = NemotronUnifiedLanguage;
constexpr std::array<LanguageRow, 26> languageTable = {{
    {L::auto_, "auto", 127}, {L::bg, "bg", 30}, {L::cs, "cs", 22}, {L::da, "da", 25},
    {L::de, "de", 9},        {L::el, "el", 21}, {L::en, "en", 0},  {L::es, "es", 3},
    {L::et, "et", 60},       {L::fi, "fi", 26}, {L::fr, "fr", 8},  {L::hr, "hr", 29},
    {L::hu, "hu", 23},       {L::it, "it", 15}, {L::lt, "lt", 31}, {L::lv, "lv", 61},
    {L::mt, "mt", 102},      {L::nl, "nl", 16}, {L::pl, "pl", 17}, {L::pt, "pt", 13},
    {L::ro, "ro", 20},       {L::ru, "ru", 11}, {L::sk, "sk", 28}, {L::sl, "sl", 62},
    {L::sv, "sv", 24},       {L::uk, "uk", 19},
}};

constexpr std::array<NemotronUnifiedLanguage, 26> allLanguages = [] {
  std::array<NemotronUnifiedLanguage, 26> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = languageTable[i].language;
  return all;
}();

// Stops the build when a row sits out of enum order. Omitted trailing rows would be zero-filled
// with language 0 and fail here too.
static_assert([] {
  for (std::size_t i = 0; i < languageTable.size(); ++i) {
    if (static_cast<std::size_t>(languageTable[i].language) != i) return false;
  }
  return true;
}());

// There is no range check, so the value must be a declared enumerator: cs has value 2 and reads
// {"cs", 22}.
const LanguageRow& row(NemotronUnifiedLanguage language) {
  return languageTable[static_cast<std::size_t>(language)];
}

}  // namespace

std::span<const NemotronUnifiedLanguage> allNemotronUnifiedLanguages() { return allLanguages; }
std::string_view rawValue(NemotronUnifiedLanguage language) { return row(language).raw; }
std::int32_t promptId(NemotronUnifiedLanguage language) { return row(language).promptId; }

std::optional<NemotronUnifiedLanguage> nemotronUnifiedLanguage(std::string_view raw) {
  for (const auto& entry : languageTable) {
    if (entry.raw == raw) return entry.language;
  }
  return std::nullopt;
}

}  // namespace drovan
