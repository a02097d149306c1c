#pragma once

#include <vector>

namespace drovan {

// Continuous integrate-and-fire over weighted encoder rows.
struct ParaformerCif {
  ParaformerCif() = delete;

  struct Result {
    std::vector<std::vector<float>> embeddings;  // one per token, in order
    std::vector<int> fireFrames;                 // frame of each token (T for the tail)
  };

  // `rows` and `weights` cover the same T frames; a silent tail frame of weight 0.45 is
  // integrated after them.
  static Result integrateAndFire(const std::vector<std::vector<float>>& rows,
                                 const std::vector<float>& weights);
};

}  // namespace drovan
