#pragma once

#include <vector>

namespace drovan {

// Within one segmentation window no two local speakers may share a cluster: each window's
// rows of `similarities` (one per embedding, one column per cluster, higher is better) are
// solved as a one-to-one assignment. -2 marks an embedding left without a cluster.
std::vector<int> assignPerChunk(const std::vector<std::vector<double>>& similarities,
                                const std::vector<int>& chunkIndices);

// The maximal-similarity one-to-one assignment: a column per row, -1 for a row without one.
// Non-finite similarities count one below the smallest finite value.
std::vector<int> assignOneToOne(const std::vector<std::vector<double>>& similarities);

}  // namespace drovan
