#pragma once

#include <optional>
#include <string>
#include <vector>

namespace translation {

// The three-letter code Apertium names a language by ("eng" for "en"); the code itself
// when it has three letters; empty when Apertium knows no such language.
std::string apertiumLanguage(const std::string& languageCode);

// Mode names under which a pair may be installed, most likely first: current pairs use
// three-letter codes ("eng-spa"), older ones two-letter codes ("es-gl").
std::vector<std::string> apertiumModeCandidates(const std::string& sourceCode,
                                                const std::string& targetCode);

// The Debian package that carries the source-to-target direction, if any does.
std::optional<std::string> debianPairPackage(const std::string& source3,
                                             const std::string& target3);

}  // namespace translation
