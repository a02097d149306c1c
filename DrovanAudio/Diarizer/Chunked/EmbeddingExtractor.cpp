/*
 * Turns one chunk of audio and a set of speaker masks into one embedding per mask. The audio is
 * laid out once in a three-row input, then each mask is written in turn into a shared mask input
 * and the model is run on the two together. Audio shorter than a row is repeated to fill it, and
 * the mask is repeated over the matching number of frames so that both stay in step. Results keep
 * the order of the masks, with zeros standing in where there was no prediction or no output array.
 */
#include "Diarizer/Chunked/EmbeddingExtractor.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "coreml/MLMultiArrayDataType.h"

namespace drovan {
namespace {

// Length of one waveform row in samples: 10 s at 16 kHz.
constexpr std::int64_t kWindow = 160000;

// Repeats the first `present` values until `length` are filled.
void repeatToFill(float* values, std::int64_t present, std::int64_t length) {
  // The filled part doubles on each pass, so source and target never overlap and the period is
  // kept. With 3 values and a length of 10, it copies 3, then 4. The test for present > 0 is what
  // ends the loop on empty input, where n would stay 0.
  while (present > 0 && present < length) {
    const std::int64_t n = std::min(length - present, present);
    std::copy_n(values, n, values + present);
    present += n;
  }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel(std::move(embeddingModel)),
      logger("EmbeddingExtractor"),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
  logger.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks,
    float minActivityThreshold) const {
  if (masks.empty()) return {};
  const auto frames = static_cast<std::int64_t>(masks.front().size());
  if (frames == 0) throw DiarizerError::processingFailed("Speaker masks must not be empty");
  // All masks go through one input sized by the first, and validFrames values are copied from
  // each, so a shorter mask would be read past its end.
  for (std::size_t i = 1; i < masks.size(); ++i) {
    if (static_cast<std::int64_t>(masks[i].size()) != frames) {
      throw DiarizerError::processingFailed("Speaker mask " + std::to_string(i) + " has " +
                                            std::to_string(masks[i].size()) +
                                            " frames, the first has " + std::to_string(frames));
    }
  }

  using coreml::MLMultiArrayDataType;
  auto waveform = memoryOptimizer->createAlignedArray({3, kWindow}, MLMultiArrayDataType::float32);
  auto maskInput = memoryOptimizer->createAlignedArray({3, frames}, MLMultiArrayDataType::float32);

  // Samples fill the rows one after the other; audio shorter than one row is repeated.
  auto* wave = static_cast<float*>(waveform->dataPointer());
  // The distance between rows is taken from the array, since its storage may be wider than
  // kWindow.
  const std::int64_t rowStride = waveform->strides()[0];
  const auto samples = static_cast<std::int64_t>(audio.size());
  for (std::int64_t row = 0; row < 3; ++row) {
    const std::int64_t from = row * kWindow;
    // With 200000 samples, row 0 takes 160000, row 1 takes 40000 and the loop stops at row 2.
    // Samples beyond three rows are not used.
    if (from >= samples) break;
    const std::int64_t n = std::min(kWindow, samples - from);
    std::copy_n(audio.begin() + from, n, wave + row * rowStride);
  }
  if (samples > 0 && samples < kWindow) repeatToFill(wave, samples, kWindow);

  // Mask frames that the real audio covers, rounded to the nearest frame.
  const std::int64_t validFrames =
      samples >= kWindow ? frames : std::min((frames * samples + kWindow / 2) / kWindow, frames);

  auto* mask = static_cast<float*>(maskInput->dataPointer());
  const std::size_t maskStorage = maskInput->storageByteLength() / sizeof(float);
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  for (const auto& m : masks) {
    // The sum runs over the whole mask, including frames beyond the real audio. A sum equal to the
    // threshold still gets a prediction.
    const float activity = std::accumulate(m.begin(), m.end(), 0.0f);
    if (activity < minActivityThreshold) {
      // The placeholder keeps result i belonging to mask i.
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    // The array still holds the previous speaker's mask. Clearing the full storage also leaves
    // rows 1 and 2 at zero, as only row 0 is written below.
    std::fill_n(mask, maskStorage, 0.0f);
    // For 589 frames and 80000 samples, validFrames is 294.5 rounded up to 295; those frames are
    // copied and their first 294 repeated after them. Without samples it is 0 and the mask stays
    // all zero.
    std::copy_n(m.begin(), validFrames, mask);
    repeatToFill(mask, validFrames, frames);

    const ZeroCopyDiarizerFeatureProvider provider(
        {{"waveform", coreml::MLFeatureValue::make(waveform)},
         {"mask", coreml::MLFeatureValue::make(maskInput)}});
    const auto output = wespeakerModel->prediction(provider, coreml::MLPredictionOptions{});
    const auto array = output ? ml::arrayFeature(*output, "embedding") : nullptr;
    // A missing output yields zeros and the loop goes on, whereas a wrong type or a short row
    // below aborts the whole call.
    if (!array) {
      embeddings.emplace_back(embeddingSize, 0.0f);
      continue;
    }
    if (array->dataType() != MLMultiArrayDataType::float32) {
      throw DiarizerError::processingFailed("Embedding output must be float32, got " +
                                            coreml::dataTypeName(array->dataType()));
    }
    if (array->shape().back() < static_cast<std::int64_t>(embeddingSize)) {
      throw DiarizerError::processingFailed("Embedding output rows hold " +
                                            std::to_string(array->shape().back()) +
                                            " values, fewer than 256");
    }
    // Row 0: the first 256 values in the array's logical order.
    const auto* data = static_cast<const float*>(array->dataPointer());
    std::vector<float> embedding(embeddingSize);
    for (std::size_t i = 0; i < embeddingSize; ++i) {
      // storageOffset maps the logical index to its place in memory, so the values need not be
      // contiguous.
      embedding[i] = data[array->storageOffset(static_cast<std::int64_t>(i))];
    }
    embeddings.push_back(std::move(embedding));
  }
  return embeddings;
}

}  // namespace drovan
