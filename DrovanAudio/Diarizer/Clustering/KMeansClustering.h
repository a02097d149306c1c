#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace drovan {

// The reproducible 64-bit linear congruential generator of the k-means seeding.
class SeededGenerator {
 public:
  explicit SeededGenerator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_;
  }
  // Uniform in [0, bound) by the multiply-and-reject method; bound must be above 0.
  std::uint64_t next(std::uint64_t bound);

 private:
  std::uint64_t state_;
};

struct KMeansResult {
  std::vector<int> labels;
  std::vector<std::vector<double>> centroids;
};

// Seeded k-means on unit-length vectors; the same points and seed give the same labels.
struct KMeansClustering {
  KMeansClustering() = delete;
  static KMeansResult cluster(const std::vector<std::vector<double>>& points, int k,
                              int maxIterations, std::optional<std::int64_t> seed);
};

}  // namespace drovan
