/*
 * Groups embeddings by direction: each is scaled to unit length, a centroid-linkage tree is built
 * over them, and the tree is cut at a distance threshold. The cut walks down from the root and
 * stops at the first node within the threshold, whose leaves then share a label. Labels are
 * finally renumbered by first appearance, so the result does not depend on the order of the walk.
 */
#include "Diarizer/Clustering/AHCClustering.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stack>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Diarizer/Clustering/CentroidLinkage.h"
#include "foundation/NumberText.h"

namespace drovan {

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings,
                                        double threshold) const {
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  const std::size_t d = embeddings.front().size();
  // Every row is read at the first row's length: a shorter one would be read past its end.
  for (std::size_t i = 1; i < n; ++i) {
    if (embeddings[i].size() != d) {
      throw DiarizerError::processingFailed("AHC embedding " + std::to_string(i) + " holds " +
                                            std::to_string(embeddings[i].size()) +
                                            " values, expected " + std::to_string(d));
    }
  }
  // Embeddings without values cannot be told apart, so all of them share cluster 0.
  if (d == 0) return std::vector<int>(n, 0);
  if (n == 1) return {0};
  [[maybe_unused]] const auto interval =
      signposter.beginInterval("Agglomerative Hierarchical Clustering");

  std::vector<double> packed(n * d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::size_t c = 0; c < d; ++c) s += embeddings[i][c] * embeddings[i][c];
    // A zero vector has no direction; scale 0 keeps it at zero and avoids a division by zero.
    const double scale = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
    for (std::size_t c = 0; c < d; ++c) packed[i * d + c] = embeddings[i][c] * scale;
  }
  // Joining n leaves takes n - 1 merges of four values each. The cut reads the two children and,
  // in row[2], the merge distance.
  std::vector<double> rows(4 * (n - 1), 0.0);
  const int status =
      fastcluster_compute_centroid_linkage(packed.data(), n, d, rows.data(), rows.size());
  if (status != 0) {
    logger.error("fastcluster failed with status " + std::to_string(status));
    // If the linkage fails, every embedding becomes its own cluster instead of the call throwing.
    std::vector<int> alone(n);
    for (std::size_t i = 0; i < n; ++i) alone[i] = static_cast<int>(i);
    return alone;
  }

  // NaN needs its own test, as both range comparisons below are false for it. The upper limit 2 is
  // the distance between opposite unit vectors.
  if (std::isnan(threshold)) {
    logger.warning("Clustering threshold is NaN; disabling AHC merging");
    threshold = 0;
  } else if (threshold < 0 || threshold > 2) {
    logger.warning("Clustering threshold " + foundation::doubleDescription(threshold) +
                   " outside [0, 2]; clamping");
    threshold = std::clamp(threshold, 0.0, 2.0);
  }

  // Cut: a node at or below the threshold is one cluster of all its leaves.
  std::vector<int> labels(n, -1);
  int next = 0;
  auto labelLeaves = [&](std::size_t node, int label) {
    std::stack<std::size_t> pending;
    pending.push(node);
    while (!pending.empty()) {
      const std::size_t current = pending.top();
      pending.pop();
      // Ids below n are leaves and id n + k is merge row k. With n = 4, node 5 is row 1 and the
      // root, 2n - 2 = 6, is row 2.
      if (current < n) {
        labels[current] = label;
        continue;
      }
      const double* row = &rows[4 * (current - n)];
      pending.push(static_cast<std::size_t>(row[0]));
      pending.push(static_cast<std::size_t>(row[1]));
    }
  };
  std::stack<std::size_t> walk;
  walk.push(2 * n - 2);
  while (!walk.empty()) {
    const std::size_t node = walk.top();
    walk.pop();
    if (node < n) {
      if (labels[node] < 0) labels[node] = next++;
      continue;
    }
    const double* row = &rows[4 * (node - n)];
    // Centroid linkage can place a child higher than its parent. With threshold 0.6, a node at
    // 0.58 is one cluster even if a merge inside it lies at 0.62, so labelLeaves does not look at
    // distances again.
    if (row[2] <= threshold) {
      labelLeaves(node, next++);
    } else {
      walk.push(static_cast<std::size_t>(row[0]));
      walk.push(static_cast<std::size_t>(row[1]));
    }
  }
  for (auto& label : labels) {
    if (label < 0) label = next++;
  }

  std::map<int, int> renumbered;
  for (auto& label : labels) {
    // The size is read before the insertion, so a new label gets the next free number and a known
    // one keeps its own: 2, 0, 2, 1 becomes 0, 1, 0, 2.
    const auto [it, inserted] = renumbered.emplace(label, static_cast<int>(renumbered.size()));
    label = it->second;
  }
  return labels;
}

}  // namespace drovan
