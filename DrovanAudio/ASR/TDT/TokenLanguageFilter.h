#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Shared/ASR/Script.h"

namespace drovan {

using Vocabulary = std::unordered_map<int, std::string>;

// Script tests over vocabulary pieces and the top-K re-ranking that replaces a token
// written in a script foreign to the hinted language.
class TokenLanguageFilter {
 public:
  // True when the text holds a scalar foreign to the script; currency symbols belong to all.
  static bool containsNonLatinScalar(std::string_view text);
  static bool containsNonCyrillicScalar(std::string_view text);
  static bool containsNonGreekScalar(std::string_view text);
  static bool containsForeignScalar(std::string_view text, Script script);

  // The piece with every "▁" removed.
  static std::string withoutWordMarks(std::string_view piece);
  // The 44 token ids that a French hint replaces by their best Latin candidate.
  static const std::vector<int>& frenchSubstitutionIds();
  static bool isFrenchSubstitutionId(int tokenId);
};

// The best candidate written in `preferredScript`, with its softmax probability over all
// n candidates (skipped ones included); none when no candidate qualifies.
std::optional<std::pair<int, float>> filterTopKByScript(const std::vector<int>& topKIds,
                                                        const std::vector<float>& topKLogits,
                                                        const Vocabulary& vocabulary,
                                                        Script preferredScript);

}  // namespace drovan
