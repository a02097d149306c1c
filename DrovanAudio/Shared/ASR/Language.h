#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "Shared/ASR/Script.h"

namespace drovan {

// Languages a caller may name as a transcription hint, in declaration order.
enum class Language {
  english,
  spanish,
  french,
  german,
  italian,
  portuguese,
  romanian,
  dutch,
  danish,
  swedish,
  finnish,
  hungarian,
  estonian,
  latvian,
  lithuanian,
  maltese,
  polish,
  czech,
  slovak,
  slovenian,
  croatian,
  bosnian,
  russian,
  ukrainian,
  belarusian,
  bulgarian,
  serbian,
  greek,
};

// Every case in declaration order.
const std::array<Language, 28>& allLanguages();
// The two-letter code ("en", "el").
std::string_view rawValue(Language language);
// Exact, case-sensitive match of a code; nothing for any other text.
std::optional<Language> languageFromRawValue(std::string_view code);
Script script(Language language);

}  // namespace drovan
