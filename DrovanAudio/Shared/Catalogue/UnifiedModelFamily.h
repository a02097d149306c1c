#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Shared/Catalogue/NemotronUnifiedLanguage.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Catalogue/UnifiedEncoderPrecision.h"

namespace drovan {

// The two unified model families: the English Parakeet model and the multilingual Nemotron
// model, which carries its language prompt. Bundle names depend on the family only, never on
// the language.
class UnifiedModelFamily {
 public:
  enum class Kind { nemotronMultilingual, parakeetEnglish };

  static UnifiedModelFamily parakeetEnglish() {
    return UnifiedModelFamily(Kind::parakeetEnglish, NemotronUnifiedLanguage::auto_);
  }
  static UnifiedModelFamily nemotronMultilingual(NemotronUnifiedLanguage language) {
    return UnifiedModelFamily(Kind::nemotronMultilingual, language);
  }

  Kind kind() const { return kind_; }
  // The prompt language; meaningful for the multilingual family only.
  NemotronUnifiedLanguage language() const { return language_; }

  std::string displayName() const;
  Repo repo() const;
  std::int64_t blankIdx() const;
  std::optional<std::int32_t> promptId() const;
  std::string vocab() const { return "vocab.json"; }
  std::string metadata() const { return "metadata.json"; }
  std::string decoderFile() const;
  std::string jointDecisionFile() const;
  std::string streamingEncoderFile(UnifiedEncoderPrecision precision,
                                   const std::string& contextSuffix) const;
  std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const;

  friend bool operator==(const UnifiedModelFamily& a, const UnifiedModelFamily& b) {
    return a.kind_ == b.kind_ && (a.kind_ == Kind::parakeetEnglish || a.language_ == b.language_);
  }

 private:
  UnifiedModelFamily(Kind kind, NemotronUnifiedLanguage language)
      : kind_(kind), language_(language) {}
  std::string filePrefix() const;

  Kind kind_;
  NemotronUnifiedLanguage language_;
};

}  // namespace drovan
