/*
 * Turns speech samples into a unit-length embedding through two chained Core ML models. The
 * samples are scaled and given to the preprocessor, its features are mean-normalised in place, and
 * the network maps them to the embedding, which is then divided by its norm. The file overload
 * just decodes and resamples before calling the span overload. That one holds the mutex from
 * building the input to the final division.
 */
#include "Diarizer/CampPlus/CampPlusEmbedder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Shared/ASR/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "coreml/MLMultiArrayDataType.h"

namespace drovan {
namespace {

// Subtracts from every frame the mean over frames of each feature, in place, through the
// array's strides.
void normalizeMeans(coreml::MLMultiArray& features) {
  const auto& shape = features.shape();
  const auto& strides = features.strides();
  const std::int64_t frames = shape[1];
  if (frames <= 0) return;
  auto* data = static_cast<float*>(features.dataPointer());
  for (std::int64_t f = 0; f < shape[2]; ++f) {
    // The sum is kept in double so that long inputs lose little precision. A feature with the
    // values 1 and 3 over two frames has mean 2 and becomes -1 and 1.
    double sum = 0;
    for (std::int64_t t = 0; t < frames; ++t) sum += data[t * strides[1] + f * strides[2]];
    const auto mean = static_cast<float>(sum / static_cast<double>(frames));
    for (std::int64_t t = 0; t < frames; ++t) data[t * strides[1] + f * strides[2]] -= mean;
  }
}

}  // namespace

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models(std::move(models)) {}

std::unique_ptr<CampPlusEmbedder> CampPlusEmbedder::load(
    const DownloadProgressHandler& progressHandler) {
  return std::make_unique<CampPlusEmbedder>(
      CampPlusModels::load(CampPlusModels::download(false, progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  // The lock is taken inside this call, so decoding a file does not hold up other embeds.
  return embed(samples);
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
  std::lock_guard lock(mutex_);
  using coreml::MLMultiArrayDataType;
  auto waveform = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())},
                                             MLMultiArrayDataType::float32);
  auto* samples = static_cast<float*>(waveform->dataPointer());
  // Scales [-1, 1] to the range of 16-bit samples while staying in float: 0.5 becomes 16384.
  for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * 32768.0f;

  const ZeroCopyDiarizerFeatureProvider input(
      {{"waveform", coreml::MLFeatureValue::make(waveform)}});
  const auto preprocessed = models.preprocessor->prediction(input, coreml::MLPredictionOptions{});
  const auto features = preprocessed ? ml::arrayFeature(*preprocessed, "features") : nullptr;
  if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
  // Must come before normalizeMeans(), which casts the data pointer to float and indexes shape[1]
  // and shape[2] without checks of its own.
  if (features->dataType() != MLMultiArrayDataType::float32 || features->shape().size() != 3) {
    throw ASRError::processingFailed(
        "CAM++ preprocessor features: expected float32 [1, T, 80], got " +
        coreml::dataTypeName(features->dataType()) + " " + ml::shapeText(features->shape()));
  }
  normalizeMeans(*features);

  const ZeroCopyDiarizerFeatureProvider network(
      {{"feats", coreml::MLFeatureValue::make(features)}});
  const auto output = models.model->prediction(network, coreml::MLPredictionOptions{});
  const auto embeddingArray = output ? ml::arrayFeature(*output, "embedding") : nullptr;
  if (!embeddingArray) throw ASRError::processingFailed("CAM++ produced no `embedding`");

  std::vector<float> embedding = embeddingArray->toFloats();
  if (embedding.empty()) return embedding;
  double sum = 0;
  for (float x : embedding) sum += static_cast<double>(x) * x;
  // The floor keeps an all-zero embedding from dividing by zero; it comes back as zeros. For [3,
  // 4] the divisor is 5 and the result [0.6, 0.8].
  const float divisor = std::max(static_cast<float>(std::sqrt(sum)), 1e-9f);
  for (float& x : embedding) x /= divisor;
  return embedding;
}

// Equals the cosine similarity for unit-length inputs such as embed() returns, since nothing is
// divided by the norms here: [0.6, 0.8] with [1, 0] gives 0.6.
float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty()) return 0;
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0;
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  return dot;
}

}  // namespace drovan
