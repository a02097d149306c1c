#pragma once

#include <string>

#include "Catalogue/UnifiedEncoderPrecision.h"

namespace drovan {

// The two unified model families; the multilingual one carries its language.
class UnifiedModelFamily {
 public:
  enum class Kind { nemotronMultilingual, parakeetEnglish };

  static UnifiedModelFamily parakeetEnglish() {
    return UnifiedModelFamily(Kind::parakeetEnglish, {});
  }
  static UnifiedModelFamily nemotronMultilingual(std::string language) {
    return UnifiedModelFamily(Kind::nemotronMultilingual, std::move(language));
  }

  Kind kind() const { return kind_; }
  const std::string& language() const { return language_; }

  std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const {
    const std::string stem =
        kind_ == Kind::parakeetEnglish ? "parakeet_unified" : "nemotron_unified";
    return stem + (precision == UnifiedEncoderPrecision::fp16 ? "_encoder.mlmodelc"
                                                              : "_encoder_int8.mlmodelc");
  }

 private:
  UnifiedModelFamily(Kind kind, std::string language)
      : kind_(kind), language_(std::move(language)) {}
  Kind kind_;
  std::string language_;
};

}  // namespace drovan
