#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// One domain term of a custom vocabulary: its canonical spelling, other spellings it may
// appear under in a transcript, and the token ids that locate it in CTC output.
// `textLowercased` is always `text` lower-cased (default Unicode mapping, no locale) and a
// present `minSimilarity` always lies in [0, 1] (NaN counts as 0).
struct CustomVocabularyTerm {
  std::string text;
  std::optional<float> weight;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<int>> tokenIds;
  std::optional<std::vector<int>> ctcTokenIds;
  std::optional<float> minSimilarity;
  std::string textLowercased;

  CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                       std::optional<std::vector<std::string>> aliases = std::nullopt,
                       std::optional<std::vector<int>> tokenIds = std::nullopt,
                       std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                       std::optional<float> minSimilarity = std::nullopt);

  // The JSON term object: "text" and the optional keys that are present ("textLowercased" is
  // never written nor read). Decoding throws foundation::JsonError.
  static CustomVocabularyTerm decode(std::string_view json);
  std::string encoded() const;

  bool operator==(const CustomVocabularyTerm&) const = default;
};

}  // namespace drovan
