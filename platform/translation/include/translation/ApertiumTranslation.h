#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "translation/TranslationSession.h"

namespace translation {

// Where the Apertium installation lives.
struct ApertiumInstallation {
  std::string modesDirectory = "/usr/share/apertium/modes";
  std::string program = "apertium";
  std::chrono::milliseconds timeLimit{120000};
};

// On-device translation with Apertium. A pair is installed when its mode file is there;
// supported (can be installed) when Debian packages it; otherwise unsupported. Language
// identifiers are checked against LanguageIdentifier::validated before they are made into
// a mode name, and Apertium runs with an argument vector, never through a shell.
class ApertiumTranslation : public TranslationProvider {
 public:
  explicit ApertiumTranslation(ApertiumInstallation installation = {});
  std::unique_ptr<LanguageAvailability> makeLanguageAvailability() override;
  std::unique_ptr<TranslationSession> makeSession(const LanguageIdentifier& installedSource,
                                                  const LanguageIdentifier& target) override;

  // The installed mode for the pair, if any.
  std::optional<std::string> installedMode(const LanguageIdentifier& source,
                                           const LanguageIdentifier& target) const;
  LanguageStatus status(const LanguageIdentifier& source, const LanguageIdentifier& target) const;

 private:
  ApertiumInstallation installation_;
};

// Apertium's stream format reserves some characters; plain text must escape them going
// in, and escapes are removed coming out.
std::string escapeForApertium(const std::string& text);
std::string unescapeFromApertium(const std::string& text);

}  // namespace translation
