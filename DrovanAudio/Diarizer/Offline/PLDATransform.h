#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "coreml/MLModel.h"

namespace drovan {

// 256-value speaker embeddings to 128-value PLDA "rho" features through the PldaRho model,
// in batches of at most 32; carries the psi vector VBx needs. Copies share one memory
// optimizer. Errors: OfflineDiarizationError (wrong lengths, malformed output), cancellation
// between batches, and the model's errors unchanged.
class PLDATransform {
 public:
  PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi);

  const std::vector<double>& phiParameters() const noexcept { return psi_; }

  std::vector<std::vector<double>> transform(
      const std::vector<std::vector<float>>& embeddings) const;
  std::vector<double> transform(std::span<const float> embedding) const;
  // Cosine similarity of two rho vectors; 0 for other lengths or a zero vector.
  double score(std::span<const double> a, std::span<const double> b) const;

 private:
  std::vector<std::vector<double>> processBatch(
      std::span<const std::vector<float>> embeddings) const;

  std::shared_ptr<coreml::MLModel> pldaRhoModel_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_{"OfflinePLDA"};
  static constexpr int embeddingDimension = 256;
  static constexpr int rhoDimension = 128;
  static constexpr int maxBatchSize = 32;
};

}  // namespace drovan
