#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace drovan {

// Language prompt of the multilingual unified model; its prompt id is the encoder's
// "prompt_id" input.
enum class NemotronUnifiedLanguage {
  auto_,
  bg,
  cs,
  da,
  de,
  el,
  en,
  es,
  et,
  fi,
  fr,
  hr,
  hu,
  it,
  lt,
  lv,
  mt,
  nl,
  pl,
  pt,
  ro,
  ru,
  sk,
  sl,
  sv,
  uk,
};

// Every language in declaration order.
std::span<const NemotronUnifiedLanguage> allNemotronUnifiedLanguages();
std::string_view rawValue(NemotronUnifiedLanguage language);
std::int32_t promptId(NemotronUnifiedLanguage language);
// Exactly one of the 26 raw values (case-sensitive), otherwise nothing.
std::optional<NemotronUnifiedLanguage> nemotronUnifiedLanguage(std::string_view raw);

}  // namespace drovan
