#pragma once

#include <optional>
#include <string>

namespace translation {

// A language as the caller named it ("en", "ja", "zh-Hans", "pt-BR").
struct LanguageIdentifier {
  std::string identifier;

  // The identifier when it has the shape of a language tag: a 2- or 3-letter language
  // code, then optional subtags of 1 to 8 letters or digits joined by "-" or "_".
  // Anything else (paths, options, spaces) is refused before it can reach a file name or
  // a command line.
  static std::optional<LanguageIdentifier> validated(const std::string& identifier);

  // The lower-case primary language code ("en" of "en-US").
  std::string languageCode() const;
};

}  // namespace translation
