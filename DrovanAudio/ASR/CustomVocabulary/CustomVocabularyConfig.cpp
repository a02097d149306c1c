/*
 * Reads a JSON vocabulary document into plain values and writes it back. decode() and encoded()
 * handle the thresholds themselves and pass each term to decodeTerm() and encodeTerm(), which
 * CustomVocabularyTerm uses too, so a term has the same JSON form alone and inside a document. An
 * absent threshold stays an empty optional, which lets a reader tell it from a value that was
 * given. validate() is a separate step that decode() does not run.
 */
#include "ASR/CustomVocabulary/CustomVocabularyConfig.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "ASR/CustomVocabulary/CustomVocabularyJson.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Config/ConfigField.h"
#include "foundation/JsonEncoder.h"

namespace drovan {
namespace customvocabulary {

// The term's constructor does the rest: it clamps minSimilarity and derives the lowercase text, so
// a file value of 1.4 is held as 1.
CustomVocabularyTerm decodeTerm(const foundation::JsonValue& value) {
  if (!value.isObject()) value.throwTypeMismatch("a term object");
  return CustomVocabularyTerm(value.decode<std::string>("text"),
                              value.decodeIfPresent<float>("weight"),
                              value.decodeIfPresent<std::vector<std::string>>("aliases"),
                              value.decodeIfPresent<std::vector<int>>("tokenIds"),
                              value.decodeIfPresent<std::vector<int>>("ctcTokenIds"),
                              value.decodeIfPresent<float>("minSimilarity"));
}

// Writes the values as held, after clamping. The lowercase text is left out because the
// constructor derives it again on reading.
foundation::Json encodeTerm(const CustomVocabularyTerm& term) {
  foundation::Json json = foundation::Json::object();
  json["text"] = term.text;
  if (term.weight) json["weight"] = foundation::JsonEncoder::floatValue(*term.weight);
  if (term.aliases) json["aliases"] = *term.aliases;
  if (term.tokenIds) json["tokenIds"] = *term.tokenIds;
  if (term.ctcTokenIds) json["ctcTokenIds"] = *term.ctcTokenIds;
  if (term.minSimilarity) {
    json["minSimilarity"] = foundation::JsonEncoder::floatValue(*term.minSimilarity);
  }
  return json;
}

}  // namespace customvocabulary

CustomVocabularyConfig CustomVocabularyConfig::decode(std::string_view json) {
  const foundation::Json document = foundation::parseJson(json);
  const foundation::JsonValue root(document);
  if (!root.isObject()) root.throwTypeMismatch("a vocabulary object");
  CustomVocabularyConfig config;
  config.alpha = root.decodeIfPresent<float>("alpha");
  for (const auto& term : root.member("terms").elements()) {
    // A null is refused as an array element, though for an optional key it counts as absent.
    term.requireNotNull("a term object");
    config.terms.push_back(customvocabulary::decodeTerm(term));
  }
  config.minCtcScore = root.decodeIfPresent<float>("minCtcScore");
  config.minSimilarity = root.decodeIfPresent<float>("minSimilarity");
  config.minCombinedConfidence = root.decodeIfPresent<float>("minCombinedConfidence");
  config.minTermLength = root.decodeIfPresent<std::int64_t>("minTermLength");
  return config;
}

std::string CustomVocabularyConfig::encoded() const {
  foundation::Json json = foundation::Json::object();
  if (alpha) json["alpha"] = foundation::JsonEncoder::floatValue(*alpha);
  // Written even when there are no terms, since decode() reads this key without the IfPresent
  // form.
  json["terms"] = foundation::Json::array();
  for (const auto& term : terms) json["terms"].push_back(customvocabulary::encodeTerm(term));
  if (minCtcScore) json["minCtcScore"] = foundation::JsonEncoder::floatValue(*minCtcScore);
  if (minSimilarity) json["minSimilarity"] = foundation::JsonEncoder::floatValue(*minSimilarity);
  if (minCombinedConfidence) {
    json["minCombinedConfidence"] = foundation::JsonEncoder::floatValue(*minCombinedConfidence);
  }
  if (minTermLength) json["minTermLength"] = *minTermLength;
  return foundation::JsonEncoder().encode(json);
}

void CustomVocabularyConfig::validate() const {
  // Holds pointers to the members, so in the loop *value is the optional and **value the number.
  // The first bad field in this order is the one reported.
  const std::pair<const char*, const std::optional<float>*> thresholds[] = {
      {"alpha", &alpha},
      {"minCtcScore", &minCtcScore},
      {"minSimilarity", &minSimilarity},
      {"minCombinedConfidence", &minCombinedConfidence}};
  for (const auto& [field, value] : thresholds) {
    // Only NaN and the infinities fail; a negative threshold such as -12 passes, and so does an
    // absent one.
    if (*value && !std::isfinite(**value)) {
      throw ASRError::processingFailed(
          configfield::invalid(field, "must be a finite number", configfield::number(**value)));
    }
  }
  if (minTermLength && *minTermLength < 0) {
    throw ASRError::processingFailed(configfield::invalid("minTermLength", "must be at least 0",
                                                          std::to_string(*minTermLength)));
  }
}

std::string CustomVocabularyConfig::description() const {
  // Tests presence, not value, so a threshold of 0 is printed as a number and not as "default".
  // The cast lets the term length share the formatter of the float thresholds.
  const auto optional = [](const auto& value) {
    return value ? configfield::number(static_cast<double>(*value)) : std::string("default");
  };
  return "terms=" + std::to_string(terms.size()) + " alpha=" + optional(alpha) +
         " minCtcScore=" + optional(minCtcScore) + " minSimilarity=" + optional(minSimilarity) +
         " minCombinedConfidence=" + optional(minCombinedConfidence) +
         " minTermLength=" + optional(minTermLength);
}

}  // namespace drovan
