/*
 * Builds vocabulary terms and converts them to and from JSON. decode() ends in the same
 * constructor as a term made in code, so both get the same clamping and lowercase text.
 */
#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "ASR/CustomVocabulary/CustomVocabularyJson.h"
#include "foundation/JsonEncoder.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

std::optional<float> clampedSimilarity(std::optional<float> value) {
  if (!value) return std::nullopt;
  // NaN fails both range comparisons and would be returned as it is, so it has its own test and
  // becomes 0. Likewise -0.2 gives 0, and 1.4 gives 1 below.
  if (std::isnan(*value) || *value < 0.0f) return 0.0f;
  if (*value > 1.0f) return 1.0f;
  return value;
}

}  // namespace

// textLowercased is made from the member text, since text_ has been moved from; the type must
// therefore declare text first, as members are initialized in declaration order. The weight is
// stored unclamped.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<int>> tokenIds_,
                                           std::optional<std::vector<int>> ctcTokenIds_,
                                           std::optional<float> minSimilarity_)
    : text(std::move(text_)),
      weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      minSimilarity(clampedSimilarity(minSimilarity_)),
      textLowercased(foundation::lowercased(text)) {}

CustomVocabularyTerm CustomVocabularyTerm::decode(std::string_view json) {
  const foundation::Json document = foundation::parseJson(json);
  return customvocabulary::decodeTerm(foundation::JsonValue(document));
}

std::string CustomVocabularyTerm::encoded() const {
  return foundation::JsonEncoder().encode(customvocabulary::encodeTerm(*this));
}

}  // namespace drovan
