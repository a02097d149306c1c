/*
 * Maps each language pack to its fixed properties: raw name, repository folder, layer count,
 * default temperature and cloning needs. The functions keep no state and depend only on their
 * argument. Raw names feed both parsing and most folder paths, so changing one string affects
 * both.
 */
#include "TTS/PocketTTS/PocketTtsLanguage.h"

#include "TTS/PocketTTS/PocketTtsConstants.h"

namespace drovan::PocketTtsLanguages {

std::string_view rawValue(PocketTtsLanguage language) noexcept {
  switch (language) {
    case PocketTtsLanguage::english:
      return "english";
    case PocketTtsLanguage::english2026Apr:
      return "english_2026-04";
    case PocketTtsLanguage::french24L:
      return "french_24l";
    case PocketTtsLanguage::german:
      return "german";
    case PocketTtsLanguage::german24L:
      return "german_24l";
    case PocketTtsLanguage::italian:
      return "italian";
    case PocketTtsLanguage::italian24L:
      return "italian_24l";
    case PocketTtsLanguage::portuguese:
      return "portuguese";
    case PocketTtsLanguage::portuguese24L:
      return "portuguese_24l";
    case PocketTtsLanguage::spanish:
      return "spanish";
    case PocketTtsLanguage::spanish24L:
      return "spanish_24l";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "english";
}

std::optional<PocketTtsLanguage> fromRawValue(std::string_view raw) noexcept {
  // Comparing against rawValue() keeps parsing and printing in step, but a pack left out of
  // allCases would never be found.
  for (auto language : allCases) {
    if (rawValue(language) == raw) return language;
  }
  return std::nullopt;
}

std::string repoSubdirectory(PocketTtsLanguage language) {
  switch (language) {
    // The raw name cannot be used here: "english" would lead to v2.1/english, which is the folder
    // of english2026Apr. Other packs append theirs, so german24L gives v2.1/german_24l.
    case PocketTtsLanguage::english:
      return "v2.1/english_2026-10";
    case PocketTtsLanguage::english2026Apr:
      return "v2.1/english";
    default:
      return "v2.1/" + std::string(rawValue(language));
  }
}

int transformerLayers(PocketTtsLanguage language) noexcept {
  switch (language) {
    case PocketTtsLanguage::french24L:
    case PocketTtsLanguage::german24L:
    case PocketTtsLanguage::italian24L:
    case PocketTtsLanguage::portuguese24L:
    case PocketTtsLanguage::spanish24L:
      return 24;
    // A new 24-layer pack must be listed above, or it silently gets 6.
    default:
      return 6;
  }
}

float defaultTemperature(PocketTtsLanguage language) noexcept {
  return language == PocketTtsLanguage::english ? 0.3f : PocketTtsConstants::temperature;
}

bool isEnglish(PocketTtsLanguage language) noexcept {
  return language == PocketTtsLanguage::english || language == PocketTtsLanguage::english2026Apr;
}

bool skipsCloningBackfills(PocketTtsLanguage language) noexcept {
  switch (language) {
    case PocketTtsLanguage::english2026Apr:
    case PocketTtsLanguage::german:
    case PocketTtsLanguage::italian:
    case PocketTtsLanguage::portuguese:
    case PocketTtsLanguage::spanish:
      return true;
    default:
      return false;
  }
}

}  // namespace drovan::PocketTtsLanguages
