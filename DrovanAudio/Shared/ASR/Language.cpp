/*
 * Maps the hint languages to their codes and scripts. The conversions both ways use a language's
 * enum value as its index in the code table.
 */
#include "Shared/ASR/Language.h"

namespace drovan {
namespace {

// The order must match the Language enum: Language::russian has value 22 and kCodes[22] is "ru".
// Swapping two entries would still compile but give both languages the wrong code.
constexpr std::array<std::string_view, 28> kCodes{
    "en", "es", "fr", "de", "it", "pt", "ro", "nl", "da", "sv", "fi", "hu", "et", "lv",
    "lt", "mt", "pl", "cs", "sk", "sl", "hr", "bs", "ru", "uk", "be", "bg", "sr", "el"};

}  // namespace

const std::array<Language, 28>& allLanguages() {
  static const std::array<Language, 28> all = [] {
    std::array<Language, 28> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<Language>(i);
    return values;
  }();
  return all;
}

std::string_view rawValue(Language language) {
  return kCodes.at(static_cast<std::size_t>(language));
}

std::optional<Language> languageFromRawValue(std::string_view code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == code) return static_cast<Language>(i);
  return std::nullopt;
}

Script script(Language language) {
  switch (language) {
    case Language::russian:
    case Language::ukrainian:
    case Language::belarusian:
    case Language::bulgarian:
    case Language::serbian:
      return Script::cyrillic;
    case Language::greek:
      return Script::greek;
    // A language added to the enum counts as Latin until it is listed above.
    default:
      return Script::latin;
  }
}

}  // namespace drovan
