#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "translation/TranslationSession.h"

namespace translation {

// In-memory translation: statuses from a table, translations from a function, and an
// optional scripted failure or response list.
class FakeTranslation : public TranslationProvider {
 public:
  std::unique_ptr<LanguageAvailability> makeLanguageAvailability() override;
  std::unique_ptr<TranslationSession> makeSession(const LanguageIdentifier& installedSource,
                                                  const LanguageIdentifier& target) override;

  std::map<std::pair<std::string, std::string>, LanguageStatus> statuses;
  std::function<std::string(const std::string&)> translate = [](const std::string& s) {
    return "[" + s + "]";
  };
  std::optional<std::string> failure;
  // When set, returned instead of translating the requests.
  std::optional<std::vector<TranslationResponse>> scriptedResponses;
  std::vector<std::vector<TranslationRequest>> batches;
  int availabilityQueries = 0;
  int sessionsMade = 0;
};

}  // namespace translation
