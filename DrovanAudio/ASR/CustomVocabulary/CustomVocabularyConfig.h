#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"

namespace drovan {

// The shape of a JSON vocabulary file: the terms and the optional thresholds.
//
//   {"terms": [{"text": "Postgres", "aliases": ["postgress"]}], "minSimilarity": 0.6}
//
// Keys are case-sensitive, unknown keys ignored, null counts as absent; a value of the wrong
// type fails the whole document (foundation::JsonError naming the key).
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<std::int64_t> minTermLength;

  static CustomVocabularyConfig decode(std::string_view json);
  // "terms" and the optional keys that are present.
  std::string encoded() const;
  // Throws ASRError processingFailed "Invalid configuration: <field> <rule> (got <value>)"
  // for a threshold that is not a finite number or a negative minimum term length.
  void validate() const;
  // One line for the log: the term count and every threshold as name=value ("default" when
  // absent).
  std::string description() const;
};

}  // namespace drovan
