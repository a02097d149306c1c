/*
 * Checks embeddings, warms the model up, and then pushes the rows through it batch by batch,
 * collecting one rho row per embedding in input order. The list overload of transform does the
 * length check, the warmup and the slicing, while processBatch owns the array copy, the prediction
 * and the reading of the output. The single-embedding overload goes through the list overload, so
 * both follow one path. The score method works on finished rows and does not touch the model.
 */
#include "Diarizer/Offline/PLDATransform.h"

#include <cmath>
#include <string>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "dispatch/Task.h"
#include "platform/Error.h"

namespace drovan {

PLDATransform::PLDATransform(std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(
    const std::vector<std::vector<float>>& embeddings) const {
  if (embeddings.empty()) return {};
  // All lengths are checked before any model work, so one bad row at the end fails the call before
  // a batch has run. processBatch copies each row whole and relies on this check, because a longer
  // row would spill into the next one.
  for (const auto& e : embeddings) {
    if (e.size() != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration(
          "Expected " + std::to_string(embeddingDimension) + "-dim embeddings, got " +
          std::to_string(e.size()));
    }
  }
  try {
    auto warmup = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
        {1, embeddingDimension}, coreml::MLMultiArrayDataType::float32);
    // The buffer is filled over its full storage, padding included, so the warmup input does not
    // depend on what the pool hands out.
    std::fill_n(static_cast<float*>(warmup->dataPointer()),
                warmup->storageByteLength() / sizeof(float), 0.0f);
    const ZeroCopyDiarizerFeatureProvider input(
        {{"embeddings", coreml::MLFeatureValue::make(warmup)}});
    pldaRhoModel_->prediction(input, coreml::MLPredictionOptions{}, dispatch::Task::currentToken());
  } catch (const std::exception& e) {
    // A failed warmup is only logged, since its result is never used and the real batches follow.
    // The cast yields null for other exception types, which then report what().
    const auto* error = dynamic_cast<const platform::Error*>(&e);
    logger_.debug("PLDA warmup skipped due to error: " +
                  (error ? error->description() : std::string(e.what())));
  }
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  // With 70 embeddings the batches start at 0, 32 and 64 and hold 32, 32 and 6 rows. A throw from
  // any batch discards the rows gathered so far.
  for (std::size_t start = 0; start < embeddings.size(); start += maxBatchSize) {
    dispatch::Task::checkCancellation();
    const std::size_t count = std::min<std::size_t>(maxBatchSize, embeddings.size() - start);
    auto batch = processBatch(std::span(embeddings).subspan(start, count));
    std::move(batch.begin(), batch.end(), std::back_inserter(rows));
  }
  return rows;
}

std::vector<double> PLDATransform::transform(std::span<const float> embedding) const {
  if (embedding.size() != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration(
        "Expected " + std::to_string(embeddingDimension) + "-dim embedding, got " +
        std::to_string(embedding.size()));
  }
  const std::vector<std::vector<float>> one = {
      std::vector<float>(embedding.begin(), embedding.end())};
  // Even a single embedding pays for the warmup prediction as well as its own.
  auto rows = transform(one);
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

std::vector<std::vector<double>> PLDATransform::processBatch(
    std::span<const std::vector<float>> embeddings) const {
  const auto B = static_cast<std::int64_t>(embeddings.size());
  if (B == 0) return {};
  if (B > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize(
        "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " +
        std::to_string(B));
  }
  auto input = memoryOptimizer_->createAlignedArray({B, embeddingDimension},
                                                    coreml::MLMultiArrayDataType::float32);
  auto* data = static_cast<float*>(input->dataPointer());
  // Rows are placed by the array's own stride, not by 256, because an aligned array may pad its
  // rows. With a stride of 272, row 1 would start at value 272.
  const std::int64_t stride = input->strides()[0];
  for (std::int64_t i = 0; i < B; ++i) {
    std::copy(embeddings[static_cast<std::size_t>(i)].begin(),
              embeddings[static_cast<std::size_t>(i)].end(), data + i * stride);
  }
  const ZeroCopyDiarizerFeatureProvider provider(
      {{"embeddings", coreml::MLFeatureValue::make(input)}});
  const auto output = pldaRhoModel_->prediction(provider, coreml::MLPredictionOptions{},
                                                dispatch::Task::currentToken());
  const auto rho = output ? ml::arrayFeature(*output, "rho") : nullptr;
  if (!rho)
    throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  // Read only what the array holds: float32 values, B × 128 of them, in logical order.
  if (rho->dataType() != coreml::MLMultiArrayDataType::float32 || rho->count() < B * rhoDimension) {
    // A shorter or differently typed array would make the loop below read memory that is not its
    // own float32 data. Surplus values are accepted and ignored.
    throw OfflineDiarizationError::processingFailed(
        "PldaRho output \"rho\" must hold " + std::to_string(B * rhoDimension) +
        " float32 values, got " + std::to_string(rho->count()) + " " +
        coreml::dataTypeName(rho->dataType()));
  }
  const auto* values = static_cast<const float*>(rho->dataPointer());
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(B),
                                        std::vector<double>(rhoDimension));
  // Logical index 130 lands in row 1, column 2; storageOffset then finds where that value really
  // lies in storage.
  for (std::int64_t i = 0; i < B * rhoDimension; ++i) {
    rows[static_cast<std::size_t>(i / rhoDimension)][static_cast<std::size_t>(i % rhoDimension)] =
        values[rho->storageOffset(i)];
  }
  return rows;
}

double PLDATransform::score(std::span<const double> a, std::span<const double> b) const {
  if (a.size() != rhoDimension || b.size() != a.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const double d = std::sqrt(na) * std::sqrt(nb);
  // An all-zero vector makes the norm product 0, and dividing by it would give NaN. A NaN
  // component fails the comparison and comes back as NaN.
  return d <= 0 ? 0 : dot / d;
}

}  // namespace drovan
