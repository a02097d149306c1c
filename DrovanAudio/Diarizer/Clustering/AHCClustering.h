#pragma once

#include <vector>

#include "Diarizer/Clustering/Signposter.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// The agglomerative warm start: unit-length embeddings, their centroid-linkage tree, cut at a
// distance threshold. A failed linkage is logged and gives every embedding its own cluster.
struct AHCClustering {
  AppLogger logger{"OfflineAHC"};
  Signposter signposter = Signposter::diarization();

  // One label per row, numbered 0, 1, … in order of first appearance. The threshold is
  // clamped into [0, 2] (NaN becomes 0), with a warning. Rows of unequal length are refused
  // with DiarizerError.processingFailed.
  std::vector<int> cluster(const std::vector<std::vector<double>>& embeddings,
                           double threshold) const;
};

}  // namespace drovan
