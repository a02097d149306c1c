/*
 * Answers availability and translation requests from values set on a FakeTranslation, while
 * counting or recording what was asked of it. The helper objects hold a reference to it, so it
 * must outlive them, and later changes to its values affect helpers already made.
 */
#include "translation/FakeTranslation.h"

#include "translation/TranslationError.h"

namespace translation {
namespace {

class FakeAvailability : public LanguageAvailability {
 public:
  explicit FakeAvailability(FakeTranslation& owner) : owner_(owner) {}
  LanguageStatus status(const LanguageIdentifier& source,
                        const LanguageIdentifier& target) override {
    ++owner_.availabilityQueries;
    // Identifiers are compared as written, without validation or reduction to a language code; an
    // unlisted pair is unsupported.
    auto it = owner_.statuses.find({source.identifier, target.identifier});
    return it == owner_.statuses.end() ? LanguageStatus::unsupported : it->second;
  }

 private:
  FakeTranslation& owner_;
};

class FakeSession : public TranslationSession {
 public:
  explicit FakeSession(FakeTranslation& owner) : owner_(owner) {}
  std::vector<TranslationResponse> translations(
      const std::vector<TranslationRequest>& requests) override {
    // Recorded before the failure test, so batches that end in an exception are kept too.
    owner_.batches.push_back(requests);
    if (owner_.failure) {
      throw TranslationError(TranslationError::Code::internalError, *owner_.failure);
    }
    // Returned as they stand, whatever the number or identifiers of the requests; `failure` takes
    // precedence over them.
    if (owner_.scriptedResponses) return *owner_.scriptedResponses;
    std::vector<TranslationResponse> responses;
    for (const auto& r : requests)
      responses.push_back({owner_.translate(r.sourceText), r.clientIdentifier});
    return responses;
  }

 private:
  FakeTranslation& owner_;
};

}  // namespace

std::unique_ptr<LanguageAvailability> FakeTranslation::makeLanguageAvailability() {
  return std::make_unique<FakeAvailability>(*this);
}

std::unique_ptr<TranslationSession> FakeTranslation::makeSession(const LanguageIdentifier&,
                                                                 const LanguageIdentifier&) {
  ++sessionsMade;
  return std::make_unique<FakeSession>(*this);
}

}  // namespace translation
