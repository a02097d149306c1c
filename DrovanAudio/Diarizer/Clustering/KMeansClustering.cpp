/*
 * Draws bounded random numbers and runs k-means on scaled copies of the points. A partial view of
 * one shuffle picks the starting centroids, then rounds of assigning and averaging repeat until
 * the labels stop changing or the iteration limit is reached. One generator serves both the
 * shuffle and the refilling of empty clusters, so the order of its draws is part of the
 * reproducible result.
 */
#include "Diarizer/Clustering/KMeansClustering.h"

#include <cmath>
#include <limits>
#include <string>

#include "Diarizer/Clustering/Signposter.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

std::uint64_t SeededGenerator::next(std::uint64_t bound) {
  // For bound 10 this is 6: products whose low half is below 6 are redrawn, which leaves each
  // result equally likely.
  const std::uint64_t threshold = (0 - bound) % bound;  // (2^64 − bound) mod bound
  while (true) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    const auto low = static_cast<std::uint64_t>(product);
    if (low < bound && low < threshold) continue;
    return static_cast<std::uint64_t>(product >> 64);
  }
}

namespace {

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  // The largest finite value still beats the infinite starting distance, so a point of odd length
  // gets a label.
  if (a.size() != b.size()) return std::numeric_limits<double>::max();
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

}  // namespace

KMeansResult KMeansClustering::cluster(const std::vector<std::vector<double>>& points, int k,
                                       int maxIterations, std::optional<std::int64_t> seed) {
  static const AppLogger logger("KMeansClustering");
  static const Signposter signposter = Signposter::diarization();
  [[maybe_unused]] const auto interval = signposter.beginInterval("KMeans Clustering");
  const std::size_t n = points.size();
  if (n == 0) return {};
  const std::size_t d = points.front().size();
  if (d == 0 || std::min<std::int64_t>(static_cast<std::int64_t>(n), k) <= 0) {
    return {std::vector<int>(n, 0), {}};
  }
  // Each point is its own cluster: k = 5 with 3 points gives labels 0, 1, 2 and three centroids.
  if (static_cast<std::size_t>(k) >= n) {
    KMeansResult all{std::vector<int>(n), points};
    for (std::size_t i = 0; i < n; ++i) all.labels[i] = static_cast<int>(i);
    return all;
  }
  SeededGenerator generator(static_cast<std::uint64_t>(seed.value_or(0)));

  std::vector<std::vector<double>> scaled = points;
  for (auto& p : scaled) {
    double s = 0;
    for (double x : p) s += x * x;
    const double norm = std::sqrt(s);
    // A vector of almost no length stays as it is, which avoids a division by zero.
    if (norm > 1e-10) {
      for (double& x : p) x /= norm;
    }
  }

  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Position i swaps with one at or after it, so the first k entries are distinct indices. The
  // shuffle takes n - 1 bounded draws whatever k is.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto j = static_cast<std::size_t>(generator.next(n - i));
    if (j != 0) std::swap(order[i], order[i + j]);
  }
  const auto clusters = static_cast<std::size_t>(k);
  std::vector<std::vector<double>> centroids;
  for (std::size_t c = 0; c < clusters; ++c) centroids.push_back(scaled[order[c]]);

  std::vector<int> labels(n, 0);
  if (maxIterations == 0) return {labels, centroids};
  for (int t = 1;; ++t) {
    std::vector<int> next(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < clusters; ++c) {
        const double dist = squaredDistance(scaled[i], centroids[c]);
        // The strict comparison gives ties to the lower cluster index.
        if (dist < best) {
          best = dist;
          next[i] = static_cast<int>(c);
        }
      }
    }
    // Labels start at 0, so a first round that puts every point in cluster 0 ends here with the
    // seed centroids.
    if (next == labels) return {labels, centroids};
    labels = std::move(next);
    for (std::size_t c = 0; c < clusters; ++c) {
      std::vector<double> sum(d, 0.0);
      std::size_t count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] != static_cast<int>(c)) continue;
        for (std::size_t j = 0; j < d && j < scaled[i].size(); ++j) sum[j] += scaled[i][j];
        ++count;
      }
      // An empty cluster has no mean, so it restarts at a randomly drawn point.
      if (count == 0) {
        centroids[c] = scaled[static_cast<std::size_t>(generator.next(n))];
      } else {
        for (double& x : sum) x /= static_cast<double>(count);
        centroids[c] = std::move(sum);
      }
    }
    if (t >= 82) logger.warning("K-Means slow convergence at iteration " + std::to_string(t));
    if (t == maxIterations) return {labels, centroids};
  }
}

}  // namespace drovan
