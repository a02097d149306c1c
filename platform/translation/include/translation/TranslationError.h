/*
 * Carries a translation failure both as a typed case and as the numeric code and domain of the
 * general platform error, so handlers can use either view.
 */
#pragma once

#include <string>

#include "platform/Error.h"

namespace translation {

// Failure of a translation session.
class TranslationError : public platform::Error {
 public:
  enum class Code { unsupportedLanguagePairing = 1, notInstalled = 2, internalError = 3 };
  TranslationError(Code code, std::string description)
      : platform::Error("TranslationErrorDomain", static_cast<long>(code), std::move(description)),
        case_(code) {}
  Code errorCode() const { return case_; }

 private:
  Code case_;
};

}  // namespace translation
