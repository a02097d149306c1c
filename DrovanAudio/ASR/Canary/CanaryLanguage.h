/*
 * Maps each supported language to its text code and its decoder prompt token through one constant
 * table. Lookups by language index the table directly with the enum value, while lookup by code
 * scans it. The list of all languages is derived from the same table at compile time, so the table
 * and the enum are the only places that must agree.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace drovan {

// The 25 languages the Canary 1B v2 model knows, each with the decoder token that names it in
// a prompt.
enum class CanaryLanguage {
  // The values index the table below, so they must start at 0 and stay without gaps.
  bulgarian,
  croatian,
  czech,
  danish,
  dutch,
  english,
  estonian,
  finnish,
  french,
  german,
  greek,
  hungarian,
  italian,
  latvian,
  lithuanian,
  maltese,
  polish,
  portuguese,
  romanian,
  russian,
  slovak,
  slovenian,
  spanish,
  swedish,
  ukrainian
};

namespace canary_language_detail {
// The code is a view of a string literal, so it stays valid for the whole program.
struct Entry {
  CanaryLanguage language;
  std::string_view code;
  std::int32_t tokenId;
};
// Entries must stand in the enum's declaration order: english has value 5 and must be the sixth
// entry, or it would get another language's token. A new language needs the same position in both,
// and both array sizes raised.
inline constexpr std::array<Entry, 25> table{{
    {CanaryLanguage::bulgarian, "bg", 46},   {CanaryLanguage::croatian, "hr", 58},
    {CanaryLanguage::czech, "cs", 59},       {CanaryLanguage::danish, "da", 60},
    {CanaryLanguage::dutch, "nl", 62},       {CanaryLanguage::english, "en", 64},
    {CanaryLanguage::estonian, "et", 66},    {CanaryLanguage::finnish, "fi", 70},
    {CanaryLanguage::french, "fr", 71},      {CanaryLanguage::german, "de", 78},
    {CanaryLanguage::greek, "el", 79},       {CanaryLanguage::hungarian, "hu", 89},
    {CanaryLanguage::italian, "it", 99},     {CanaryLanguage::latvian, "lv", 117},
    {CanaryLanguage::lithuanian, "lt", 120}, {CanaryLanguage::maltese, "mt", 127},
    {CanaryLanguage::polish, "pl", 150},     {CanaryLanguage::portuguese, "pt", 151},
    {CanaryLanguage::romanian, "ro", 154},   {CanaryLanguage::russian, "ru", 157},
    {CanaryLanguage::slovak, "sk", 167},     {CanaryLanguage::slovenian, "sl", 168},
    {CanaryLanguage::spanish, "es", 171},    {CanaryLanguage::swedish, "sv", 175},
    {CanaryLanguage::ukrainian, "uk", 192},
}};
}  // namespace canary_language_detail

// The ISO 639-1 code ("en").
constexpr std::string_view rawValue(CanaryLanguage language) noexcept {
  // The index is not range-checked, so the value must be a declared enumerator.
  return canary_language_detail::table[static_cast<std::size_t>(language)].code;
}

constexpr std::int32_t tokenId(CanaryLanguage language) noexcept {
  return canary_language_detail::table[static_cast<std::size_t>(language)].tokenId;
}

// Exact, case-sensitive match of a code; nothing for any other text.
constexpr std::optional<CanaryLanguage> canaryLanguage(std::string_view code) noexcept {
  for (const auto& entry : canary_language_detail::table) {
    if (entry.code == code) return entry.language;
  }
  return std::nullopt;
}

// Every language in declaration order.
inline constexpr std::array<CanaryLanguage, 25> allCanaryLanguages = [] {
  std::array<CanaryLanguage, 25> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = canary_language_detail::table[i].language;
  return all;
}();

}  // namespace drovan
