#pragma once

#include <string>

#include "Results/TranslateResult.h"
#include "Results/TranslateStatus.h"
#include "translation/TranslationSession.h"

namespace parlune::lens {

// Whether on-device translation can be installed or used between two languages.
// `translationAvailable` is false on systems without the translation service.
TranslateStatus translationStatus(const std::string& from, const std::string& to,
                                  translation::TranslationProvider& provider,
                                  bool translationAvailable);

// Translates the JSON array of strings in `standardInput`, keeping order and count.
TranslateResult translateTexts(const std::string& from, const std::string& to,
                               const std::string& standardInput,
                               translation::TranslationProvider& provider,
                               bool translationAvailable);

// The index a client identifier names: an optional sign and decimal digits within the
// signed 64-bit range, not negative and below `count`; nothing otherwise.
std::optional<std::size_t> responseIndex(const std::optional<std::string>& clientIdentifier,
                                         std::size_t count);

}  // namespace parlune::lens
