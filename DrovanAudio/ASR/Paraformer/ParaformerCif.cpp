/*
 * Sums weighted encoder rows until their weight reaches 1, emits the sum as one token embedding
 * and starts the next token with the surplus.
 */
#include "ASR/Paraformer/ParaformerCif.h"

#include <algorithm>

#include "ASR/Paraformer/ParaformerConfig.h"

namespace drovan {

ParaformerCif::Result ParaformerCif::integrateAndFire(const std::vector<std::vector<float>>& rows,
                                                      const std::vector<float>& weights) {
  const std::size_t frames = std::min(rows.size(), weights.size());
  Result result;
  if (frames == 0) return result;
  const std::size_t dim = rows.front().size();
  const std::vector<float> silence(dim, 0.0f);
  std::vector<float> cur(dim, 0.0f);
  float acc = 0.0f;
  for (std::size_t i = 0; i <= frames; ++i) {
    const bool tail = i == frames;
    // The tail fires a last token when about 0.55 or more is left over; a smaller remainder is
    // dropped.
    const float w = tail ? ParaformerConfig::cifTailThreshold : weights[i];
    const std::vector<float>& x = tail ? silence : rows[i];
    acc += w;
    if (acc < ParaformerConfig::cifThreshold) {
      for (std::size_t d = 0; d < dim; ++d) cur[d] += w * x[d];
      continue;
    }
    // One fire per step; a surplus of a whole weight or more carries into the next step.
    const float r = acc - ParaformerConfig::cifThreshold;
    // Only the share that fills the threshold goes to this token: 0.7 plus a weight of 0.5 gives r
    // = 0.2 and f = 0.3.
    const float f = w - r;
    for (std::size_t d = 0; d < dim; ++d) cur[d] += f * x[d];
    result.embeddings.push_back(cur);
    result.fireFrames.push_back(static_cast<int>(i));
    for (std::size_t d = 0; d < dim; ++d) cur[d] = r * x[d];
    acc = r;
  }
  return result;
}

}  // namespace drovan
