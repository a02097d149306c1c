#pragma once

#include <optional>
#include <vector>

namespace drovan {

// The clustering result: responsibilities, weights, hard labels and the evidence bounds of
// the VBx run, or the labels and centroids of a speaker-count adjustment.
struct VBxOutput {
  static constexpr double activeClusterEpsilon = 1e-7;

  std::vector<std::vector<double>> gamma;
  std::vector<double> pi;
  std::vector<std::vector<int>> hardClusters;
  std::vector<std::vector<double>> centroids;
  int numClusters = 0;
  std::vector<double> elbos;
  bool wasAdjusted = false;
  std::optional<int> originalClusterCount;

  // Weights above the epsilon; numClusters without weights.
  int activeClusterCount() const;
  // Distinct columns that win a row of gamma (earliest on ties); the active count when none.
  int assignedClusterCount() const;
};

}  // namespace drovan
