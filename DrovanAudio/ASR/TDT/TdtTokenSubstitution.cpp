// The decoder's token substitutions under a language hint: a token foreign to the hinted
// script replaced from the top-K lists, and the French substitution set.
#include <algorithm>
#include <cmath>

#include "ASR/TDT/TdtDecoderV3.h"
#include "ASR/TDT/TokenLanguageFilter.h"

namespace drovan {

// Changes both references together or neither: each early return leaves the token and its
// confidence as they came in.
void TdtDecoderV3::applyLanguageFilter(int& tokenId, float& confidence,
                                       const std::vector<int>* topKIds,
                                       const std::vector<float>* topKLogits,
                                       std::optional<Language> language,
                                       const Vocabulary* vocabulary, int blankId) {
  if (tokenId == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
  if (topKIds->empty() || vocabulary->empty()) return;
  auto it = vocabulary->find(tokenId);
  if (it == vocabulary->end()) return;
  std::string text = TokenLanguageFilter::withoutWordMarks(it->second);
  Script wanted = script(*language);
  // A piece made only of word marks is empty by now and is kept, since it has no letters to judge.
  if (text.empty() || !TokenLanguageFilter::containsForeignScalar(text, wanted)) return;
  auto replacement = filterTopKByScript(*topKIds, *topKLogits, *vocabulary, wanted);
  if (!replacement) return;
  tokenId = replacement->first;
  float p = replacement->second;
  // The finite test comes first because std::clamp passes a NaN through unchanged.
  confidence = std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f;
}

void TdtDecoderV3::applyFrenchSubstitution(int& tokenId, float& confidence,
                                           const std::vector<int>& topKIds,
                                           const std::vector<float>& topKLogits,
                                           const Vocabulary& vocabulary, int blankId) {
  if (tokenId == blankId || !TokenLanguageFilter::isFrenchSubstitutionId(tokenId)) return;
  std::size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return;
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < n; ++j) {
    int id = topKIds[j];
    // Members of the set are skipped as candidates too, so one of them can't be replaced by
    // another.
    if (id == blankId || TokenLanguageFilter::isFrenchSubstitutionId(id)) continue;
    auto it = vocabulary.find(id);
    if (it == vocabulary.end()) continue;
    std::string text = TokenLanguageFilter::withoutWordMarks(it->second);
    if (!text.empty() && TokenLanguageFilter::containsNonLatinScalar(text)) continue;
    if (!best || topKLogits[j] > topKLogits[*best]) best = j;
  }
  if (!best) return;
  // Softmax over the list, shifted by its maximum so that finite logits give exponents of at most
  // zero and exp can't overflow. Logits 2, 1 and 0 with the second chosen give 0.368 / (1 + 0.368
  // + 0.135), about 0.245; the denominator keeps skipped candidates, so the confidence is low when
  // a rejected token was much stronger.
  float m = *std::max_element(topKLogits.begin(), topKLogits.end());
  float sum = 0;
  for (float logit : topKLogits) sum += std::exp(logit - m);
  tokenId = topKIds[*best];
  confidence = sum > 0 ? std::exp(topKLogits[*best] - m) / sum : 0.0f;
}

}  // namespace drovan
