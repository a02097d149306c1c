/*
 * Counts the clusters of a result from its weights and responsibilities, falling back from gamma
 * to pi to numClusters.
 */
#include "Diarizer/Offline/VBxOutput.h"

#include <set>

namespace drovan {

int VBxOutput::activeClusterCount() const {
  if (pi.empty()) return numClusters;
  int count = 0;
  for (double p : pi) {
    if (p > activeClusterEpsilon) ++count;
  }
  return count;
}

int VBxOutput::assignedClusterCount() const {
  if (gamma.empty()) return activeClusterCount();
  std::set<std::size_t> columns;
  for (const auto& row : gamma) {
    if (row.empty()) continue;
    std::size_t best = 0;
    for (std::size_t c = 1; c < row.size(); ++c) {
      // Rows {0.5, 0.5} and {0.1, 0.9} pick columns 0 and 1, so two clusters count as assigned.
      if (row[c] > row[best]) best = c;
    }
    columns.insert(best);
  }
  return columns.empty() ? activeClusterCount() : static_cast<int>(columns.size());
}

}  // namespace drovan
