/*
 * Feeds one chunk of audio to the segmentation model and turns its class scores into on/off
 * activity for three local speakers. The samples are copied into a fresh input array, the model's
 * output is checked for type and rank, and then the best class of each frame is looked up in a
 * fixed table. The result also carries the model's output provider. Nothing is remembered from one
 * chunk to the next.
 */
#include "Diarizer/Chunked/SegmentationProcessor.h"

#include <algorithm>
#include <string>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "coreml/MLMultiArrayDataType.h"

namespace drovan {
namespace {

// Local speakers active in each powerset class.
constexpr std::array<std::array<float, 3>, 7> kPowerset = {
    {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}}};

}  // namespace

SegmentationProcessor::SegmentationProcessor()
    : logger("Segmentation"), memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

ChunkSegmentation SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                     const coreml::MLModel& segmentationModel,
                                                     std::int64_t chunkSize) const {
  auto input =
      memoryOptimizer->createAlignedArray({1, 1, chunkSize}, coreml::MLMultiArrayDataType::float32);
  // The limit keeps longer audio from being written past the end of the input array.
  const auto count = std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(chunkSize));
  std::copy_n(audioChunk.begin(), count, static_cast<float*>(input->dataPointer()));

  const ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue::make(input)}});
  auto output = segmentationModel.prediction(provider, coreml::MLPredictionOptions{});
  const auto scores = output ? ml::arrayFeature(*output, "segments") : nullptr;
  if (!scores) {
    throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  }
  // Read only what the array really holds.
  if (scores->dataType() != coreml::MLMultiArrayDataType::float32) {
    throw DiarizerError::processingFailed("Segmentation output \"segments\" must be float32, got " +
                                          coreml::dataTypeName(scores->dataType()));
  }
  const auto& shape = scores->shape();
  // The rank has to be settled before shape[1], shape[2] and the strides are indexed.
  if (shape.size() != 3) {
    throw DiarizerError::processingFailed(
        "Segmentation output \"segments\" must have the shape [batch, frames, classes], got " +
        ml::shapeText(shape));
  }
  const std::int64_t frames = shape[1];
  const std::int64_t classes = shape[2];
  const auto& strides = scores->strides();
  const auto* data = static_cast<const float*>(scores->dataPointer());

  ChunkSegmentation result;
  // Moving the pointer only passes on ownership; the provider lives on in the result, and scores
  // is still held here, so data stays valid for the loop.
  result.featureProvider = std::move(output);
  // Only batch 0 is decoded, whatever the size of the first dimension.
  result.segments.assign(1, std::vector<std::array<float, 3>>(static_cast<std::size_t>(frames)));
  auto& rows = result.segments[0];
  for (std::int64_t f = 0; f < frames; ++f) {
    // Frames and classes are stepped by the array's own strides, because padded storage would make
    // frames * classes arithmetic wrong.
    const float* row = data + f * strides[1];
    std::int64_t best = 0;
    for (std::int64_t c = 1; c < classes; ++c) {
      // The strict comparison lets the lowest class win a tie: a frame with equal scores
      // everywhere becomes class 0, nobody speaking.
      if (row[c * strides[2]] > row[best * strides[2]]) best = c;
    }
    // An output with more than seven classes is accepted as long as none of the extra ones wins a
    // frame; this test guards the table lookup below.
    if (best >= static_cast<std::int64_t>(kPowerset.size())) {
      throw DiarizerError::processingFailed("Segmentation output names class " +
                                            std::to_string(best) + " in frame " +
                                            std::to_string(f) + "; only 7 classes are known");
    }
    // Class 5, for example, gives {1, 0, 1}: the first and third speakers talk at once.
    rows[static_cast<std::size_t>(f)] = kPowerset[static_cast<std::size_t>(best)];
  }
  return result;
}

}  // namespace drovan
