#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "translation/LanguageIdentifier.h"

namespace translation {

struct TranslationRequest {
  std::string sourceText;
  std::optional<std::string> clientIdentifier;
};

struct TranslationResponse {
  std::string targetText;
  std::optional<std::string> clientIdentifier;
};

// How far a language pair is from being usable on this machine.
enum class LanguageStatus { installed, supported, unsupported };

class LanguageAvailability {
 public:
  virtual ~LanguageAvailability() = default;
  virtual LanguageStatus status(const LanguageIdentifier& source,
                                const LanguageIdentifier& target) = 0;
};

// Translates between one pair of installed languages.
class TranslationSession {
 public:
  virtual ~TranslationSession() = default;
  // One response per request, possibly in another order; throws TranslationError.
  virtual std::vector<TranslationResponse> translations(
      const std::vector<TranslationRequest>& requests) = 0;
};

// Makes the two objects above.
class TranslationProvider {
 public:
  virtual ~TranslationProvider() = default;
  virtual std::unique_ptr<LanguageAvailability> makeLanguageAvailability() = 0;
  // A session for installed languages only: translating fails when the pair is not
  // installed.
  virtual std::unique_ptr<TranslationSession> makeSession(const LanguageIdentifier& installedSource,
                                                          const LanguageIdentifier& target) = 0;
};

}  // namespace translation
