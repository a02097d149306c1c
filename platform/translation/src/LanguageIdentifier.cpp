/*
 * Checks the shape of language identifiers and extracts their lower-case language code.
 */
#include "translation/LanguageIdentifier.h"

#include <regex>

namespace translation {

std::optional<LanguageIdentifier> LanguageIdentifier::validated(const std::string& identifier) {
  // The longest match is 3 + 4 * 9 = 39 characters, so the size limit just spares the regex long
  // input.
  static const std::regex pattern("[A-Za-z]{2,3}([-_][A-Za-z0-9]{1,8}){0,4}");
  if (identifier.size() > 48 || !std::regex_match(identifier, pattern)) return std::nullopt;
  return LanguageIdentifier{identifier};
}

std::string LanguageIdentifier::languageCode() const {
  std::string code;
  for (char c : identifier) {
    if (c == '-' || c == '_') break;
    code.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return code;
}

}  // namespace translation
