/*
 * Turns audio windows and per-frame weights into speaker embeddings with two Core ML models run
 * one after the other. The constructor reads the models' descriptions once and fixes the input
 * shapes and limits that the array builders rely on afterwards. Audio is packed into an array and
 * run through the filter-bank model, its features are corrected in place, and these go with a
 * weights array into the embedding model. Both prediction steps work in batches, pass on the
 * calling thread's task token, and pair results with inputs by index. Weights are copied without
 * stretching, so a mask with another frame count has to be resampled first.
 */
#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "coreml/MLBatchProvider.h"
#include "dispatch/Task.h"

namespace drovan {
namespace {

using coreml::MLMultiArrayConstraint;
using coreml::MLMultiArrayDataType;

// A size of zero or less counts as unspecified. The last dimension is preferred, then the one
// before it, so {1, 160000, -1} gives 160000; if neither is positive the fallback is returned.
std::int64_t lastDimension(const MLMultiArrayConstraint& c, std::int64_t fallback) {
  const auto& shape = c.shape;
  if (shape.empty()) return fallback;
  if (shape.back() > 0) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] > 0) return shape[shape.size() - 2];
  return fallback;
}

// Looks at the same sources in the same order as resolve, so that defaults built from this rank
// line up with the shape resolve picks. It can return 0 when the constraint says nothing, which is
// why callers apply a minimum rank.
std::size_t rankOf(const MLMultiArrayConstraint& c) {
  const auto& enumerated = c.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return enumerated.front().size();
  if (!c.shape.empty()) return c.shape.size();
  return c.shapeConstraint.sizeRangeForDimension.size();
}

// Picks a concrete shape: the first enumerated shape, else the declared shape, else the size
// ranges, else the defaults alone. In the first two cases only unspecified sizes are filled in, so
// {-1, 1, 160000} with defaults {1, 1, 160000} becomes {1, 1, 160000}.
std::vector<std::int64_t> resolve(const MLMultiArrayConstraint& c,
                                  const std::vector<std::int64_t>& defaults) {
  auto defaultAt = [&](std::size_t i) -> std::int64_t {
    if (defaults.empty()) return 1;
    // A dimension beyond the defaults repeats the last default.
    return i < defaults.size() ? defaults[i] : defaults.back();
  };
  std::vector<std::int64_t> shape;
  const auto& enumerated = c.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) {
    shape = enumerated.front();
  } else if (!c.shape.empty()) {
    shape = c.shape;
  }
  if (!shape.empty()) {
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] <= 0) shape[i] = defaultAt(i);
    }
    return shape;
  }
  const auto& ranges = c.shapeConstraint.sizeRangeForDimension;
  if (!ranges.empty()) {
    // Takes the smallest size each range allows; the default is used only when the lower bound is
    // below 1. The outer maximum keeps a default of zero or less from reaching the shape.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      shape.push_back(std::max<std::int64_t>(
          ranges[i].lowerBound >= 1 ? ranges[i].lowerBound : defaultAt(i), 1));
    }
    return shape;
  }
  for (auto d : defaults) shape.push_back(std::max<std::int64_t>(d, 1));
  return shape;
}

std::string joined(const std::vector<std::int64_t>& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += "\u00d7";
    text += std::to_string(shape[i]);
  }
  return text;
}

// Subtracts from every frame, per bin, the bin's mean over the frames that hold speech.
void correctSpeechFrameMeans(coreml::MLMultiArray& output, const coreml::MLMultiArray& input) {
  // Any other type or rank is left untouched, without an error. The last two dimensions are read
  // as bins and frames; the leading two are addressed at index 0 only.
  if (output.dataType() != MLMultiArrayDataType::float32 ||
      input.dataType() != MLMultiArrayDataType::float32 || output.shape().size() != 4) {
    return;
  }
  const std::int64_t bins = output.shape()[2];
  const std::int64_t frames = output.shape()[3];
  const std::int64_t N = input.count();
  std::vector<char> speech(static_cast<std::size_t>(frames), 0);
  const auto* samples = static_cast<const float*>(input.dataPointer());
  bool anySpeech = false, anySilence = false;
  // Frame t covers samples 160t up to 160t + 400, cut off at the end of the input, so frame 2
  // looks at samples 320 to 719. A frame that starts past the end has no samples and counts as
  // silence.
  for (std::int64_t t = 0; t < frames; ++t) {
    const std::int64_t from = std::min(N, 160 * t);
    const std::int64_t to = std::min(N, 160 * t + 400);
    for (std::int64_t i = from; i < to && !speech[static_cast<std::size_t>(t)]; ++i) {
      // Speech here means any sample that is not exactly zero: zeroed stretches are silence, while
      // faint noise still counts as speech. One such sample settles the frame and ends the inner
      // loop.
      if (samples[input.storageOffset(i)] != 0.0f) speech[static_cast<std::size_t>(t)] = 1;
    }
    anySpeech = anySpeech || speech[static_cast<std::size_t>(t)];
    anySilence = anySilence || !speech[static_cast<std::size_t>(t)];
  }
  // With no speech frame the count below would be zero and the mean undefined. With speech in
  // every frame the features stay exactly as the model produced them.
  if (!anySpeech || !anySilence) return;
  auto* data = static_cast<float*>(output.dataPointer());
  const auto& s = output.strides();
  for (std::int64_t b = 0; b < bins; ++b) {
    float sum = 0;
    int count = 0;
    for (std::int64_t t = 0; t < frames; ++t) {
      if (!speech[static_cast<std::size_t>(t)]) continue;
      sum += data[b * s[2] + t * s[3]];
      ++count;
    }
    const float mean = sum / static_cast<float>(count);
    // The mean comes from the speech frames but is taken off the silent ones too. With 2 and 4 in
    // speech frames and 9 in a silent one, the mean is 3 and the bin becomes -1, 1 and 6.
    for (std::int64_t t = 0; t < frames; ++t) data[b * s[2] + t * s[3]] -= mean;
  }
}

}  // namespace

// Both models must be non-null, since their descriptions are read straight away, through the
// members because the parameters have been moved from. Missing inputs or outputs are reported
// here, before any prediction is attempted.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(
    std::shared_ptr<coreml::MLModel> fbankModel, std::shared_ptr<coreml::MLModel> embeddingModel,
    std::optional<PLDATransform> pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Logs and builds the error but leaves throwing to the call site.
  auto missing = [&](const std::string& message) {
    logger_.error(message);
    return OfflineDiarizationError::modelNotLoaded(message);
  };
  const auto& fbankInputs = fbankModel_->modelDescription().inputDescriptionsByName;
  const auto audio = fbankInputs.find("audio");
  if (audio == fbankInputs.end() || !audio->second.multiArrayConstraint) {
    throw missing("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  }
  const auto& audioConstraint = *audio->second.multiArrayConstraint;
  const std::int64_t window = config_.samplesPerWindow();
  // The smaller of the model's input length and the configured window, and at least 1. A
  // 160000-sample input with an 80000-sample window gives 80000.
  audioSampleCount_ =
      std::max<std::int64_t>(1, std::min(lastDimension(audioConstraint, window), window));
  // Ones everywhere except the sample count at the end, for instance {1, 1, 160000}, with at least
  // three dimensions even if the model declares fewer or none.
  std::vector<std::int64_t> fbankDefaults(std::max<std::size_t>(3, rankOf(audioConstraint)), 1);
  fbankDefaults.back() = audioSampleCount_;
  fbankInputShape_ = resolve(audioConstraint, fbankDefaults);

  const auto& fbankOutputs = fbankModel_->modelDescription().outputDescriptionsByName;
  const auto features = fbankOutputs.find("fbank_features");
  if (features == fbankOutputs.end() ||
      features->second.type != coreml::MLFeatureType::multiArray) {
    throw missing("FBANK model missing `fbank_features` multiarray output");
  }
  const auto& embeddingInputs = embeddingModel_->modelDescription().inputDescriptionsByName;
  const auto featureInput = embeddingInputs.find("fbank_features");
  if (featureInput == embeddingInputs.end() ||
      featureInput->second.type != coreml::MLFeatureType::multiArray) {
    throw missing("Embedding model missing `fbank_features` multiarray input");
  }
  const auto weights = embeddingInputs.find("weights");
  if (weights == embeddingInputs.end() || !weights->second.multiArrayConstraint) {
    throw missing("Embedding model missing `weights` multiarray input");
  }
  const auto& weightConstraint = *weights->second.multiArrayConstraint;
  // 589 applies only when the constraint offers no positive size in its last two dimensions.
  weightFrameCount_ = std::max<std::int64_t>(1, lastDimension(weightConstraint, 589));
  std::vector<std::int64_t> weightDefaults(std::max<std::size_t>(2, rankOf(weightConstraint)), 1);
  weightDefaults.back() = weightFrameCount_;
  weightInputShape_ = resolve(weightConstraint, weightDefaults);
  // Keeps the configured batch size between 1 and 32: 0 becomes 1 and 64 becomes 32.
  modelBatchLimit_ = std::min(std::max(config_.embedding.batchSize, 1), 32);
  const auto& embeddingOutputs = embeddingModel_->modelDescription().outputDescriptionsByName;
  // Only the presence of the name is checked here; runEmbeddingBatch checks the element type on
  // each result.
  if (!embeddingOutputs.count("embedding")) {
    throw missing("Embedding model missing `embedding` multiarray output");
  }
  logger_.debug("Offline embedding configured with FBANK input audio[" + joined(fbankInputShape_) +
                "] \u2192 fbank_features; embedding consumes fbank_features + weights[" +
                joined(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=embedding");
}

// Samples must point to at least count values. Audio beyond the array or audioSampleCount_ is cut
// off, and shorter audio fills only the start of the array.
std::shared_ptr<coreml::MLMultiArray> OfflineEmbeddingExtractor::makeAudioArray(
    const float* samples, std::int64_t count) const {
  auto array =
      memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
  const std::int64_t n = std::min({array->count(), audioSampleCount_, count});
  auto* data = static_cast<float*>(array->dataPointer());
  // Going through storageOffset means the copy does not assume that the aligned array is
  // contiguous in memory.
  for (std::int64_t i = 0; i < n; ++i) data[array->storageOffset(i)] = samples[i];
  return array;
}

// Copies weights one to one by frame index, without rescaling. Weights beyond weightFrameCount_
// are dropped, and a shorter span fills only the leading frames.
std::shared_ptr<coreml::MLMultiArray> OfflineEmbeddingExtractor::makeWeightsArray(
    std::span<const float> weights) const {
  auto array =
      memoryOptimizer_->createAlignedArray(weightInputShape_, MLMultiArrayDataType::float32);
  const std::int64_t n =
      std::min({array->count(), weightFrameCount_, static_cast<std::int64_t>(weights.size())});
  auto* data = static_cast<float*>(array->dataPointer());
  for (std::int64_t i = 0; i < n; ++i)
    data[array->storageOffset(i)] = weights[static_cast<std::size_t>(i)];
  return array;
}

// Returns one feature array per input, in input order. An empty batch returns at once without
// calling the model.
std::vector<std::shared_ptr<coreml::MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& inputs) const {
  if (inputs.empty()) return {};
  std::vector<std::shared_ptr<coreml::MLFeatureProvider>> items;
  for (const auto& input : inputs) {
    items.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        ZeroCopyDiarizerFeatureProvider::Features{{"audio", coreml::MLFeatureValue::make(input)}}));
  }
  const auto results =
      coreml::predictions(*fbankModel_, coreml::MLArrayBatchProvider(items),
                          coreml::MLPredictionOptions{}, dispatch::Task::currentToken());
  // Must hold before the loop below, which matches result i with input i.
  if (results->count() != static_cast<std::int64_t>(inputs.size())) {
    throw OfflineDiarizationError::processingFailed(
        "FBANK batch produced " + std::to_string(results->count()) + " outputs for " +
        std::to_string(inputs.size()) + " inputs");
  }
  std::vector<std::shared_ptr<coreml::MLMultiArray>> outputs;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto result = results->features(static_cast<std::int64_t>(i));
    const auto array = result ? ml::arrayFeature(*result, "fbank_features") : nullptr;
    if (!array) {
      throw OfflineDiarizationError::processingFailed(
          "FBANK model missing fbank_features output at batch index " + std::to_string(i));
    }
    // Needs the audio of the same index, because silence is detected in the samples and not in the
    // features. It changes the array in place, so callers only see corrected features.
    correctSpeechFrameMeans(*array, *inputs[i]);
    outputs.push_back(array);
  }
  return outputs;
}

// Runs a batch of one, so single inputs get the same checks and the same mean correction.
std::shared_ptr<coreml::MLMultiArray> OfflineEmbeddingExtractor::runFbank(
    const std::shared_ptr<coreml::MLMultiArray>& input) const {
  auto outputs = runFbankBatch({input});
  if (outputs.empty())
    throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
  return outputs.front();
}

// All items of a batch share one weights array, so a single call can embed several windows only
// under the same weights. Different weights need separate calls. The embeddings come back in the
// order of the features.
std::vector<std::vector<float>> OfflineEmbeddingExtractor::runEmbeddingBatch(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& features,
    const std::shared_ptr<coreml::MLMultiArray>& weights) const {
  if (features.empty()) return {};
  std::vector<std::shared_ptr<coreml::MLFeatureProvider>> items;
  for (const auto& f : features) {
    items.push_back(
        std::make_shared<ZeroCopyDiarizerFeatureProvider>(ZeroCopyDiarizerFeatureProvider::Features{
            {"fbank_features", coreml::MLFeatureValue::make(f)},
            {"weights", coreml::MLFeatureValue::make(weights)}}));
  }
  // The current task's token goes along with the prediction, so cancelling that task can end the
  // batch.
  const auto results =
      coreml::predictions(*embeddingModel_, coreml::MLArrayBatchProvider(items),
                          coreml::MLPredictionOptions{}, dispatch::Task::currentToken());
  if (results->count() != static_cast<std::int64_t>(features.size())) {
    throw OfflineDiarizationError::processingFailed(
        "Embedding batch produced " + std::to_string(results->count()) + " outputs for " +
        std::to_string(features.size()) + " inputs");
  }
  std::vector<std::vector<float>> embeddings;
  for (std::int64_t i = 0; i < results->count(); ++i) {
    const auto result = results->features(i);
    const auto array = result ? ml::arrayFeature(*result, "embedding") : nullptr;
    if (!array) {
      throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
    }
    // Read only what the array holds: float32 values in its logical order.
    if (array->dataType() != MLMultiArrayDataType::float32) {
      throw OfflineDiarizationError::processingFailed("Embedding output must be float32, got " +
                                                      coreml::dataTypeName(array->dataType()));
    }
    embeddings.push_back(array->toFloats());
  }
  return embeddings;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbedding(
    const std::shared_ptr<coreml::MLMultiArray>& features,
    const std::shared_ptr<coreml::MLMultiArray>& weights) const {
  auto embeddings = runEmbeddingBatch({features}, weights);
  if (embeddings.empty()) {
    throw OfflineDiarizationError::processingFailed("Embedding model produced no output");
  }
  // The move is needed to avoid a copy, since front() returns a reference into the local vector.
  return std::move(embeddings.front());
}

// Runs both models once on inputs of the shapes used for real work and discards the embedding. The
// filter-bank model has to go first because its output is an input of the other. Errors from
// either model reach the caller.
void OfflineEmbeddingExtractor::warmUp() const {
  auto silence =
      memoryOptimizer_->createAlignedArray(fbankInputShape_, MLMultiArrayDataType::float32);
  const auto features = runFbank(silence);
  const std::vector<float> zeros(static_cast<std::size_t>(weightFrameCount_), 0.0f);
  runEmbedding(features, makeWeightsArray(zeros));
}

// Empty spans, different lengths and a zero vector all give 0 instead of an error, which callers
// cannot tell from truly orthogonal vectors. For {3, 4} and {4, 3} the result is 24 / (5 * 5) =
// 0.96.
float OfflineEmbeddingExtractor::cosineSimilarity(std::span<const float> a,
                                                  std::span<const float> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return 0;
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float d = std::sqrt(na) * std::sqrt(nb);
  return d > 0 ? dot / d : 0;
}

// Prepares linear interpolation from inputCount to outputCount frames, so the positions and
// weights can be reused for many masks. inputCount must be at least 1, or the clamp below has no
// valid range; an outputCount of 0 gives an empty plan.
MaskResamplePlan OfflineEmbeddingExtractor::makeMaskResamplePlan(int inputCount, int outputCount) {
  MaskResamplePlan plan;
  plan.outputCount = outputCount;
  const float scale = static_cast<float>(outputCount) / static_cast<float>(inputCount);
  for (int i = 0; i < outputCount; ++i) {
    // Lines up frame centres, not frame starts. Going from 2 to 4 frames the positions are -0.25,
    // 0.25, 0.75 and 1.25, and the clamp turns the outer two into 0 and 1.
    float p = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    p = std::clamp(p, 0.0f, static_cast<float>(inputCount - 1));
    const int lower = static_cast<int>(std::floor(p));
    // At the last input frame both indices are the same, which keeps the read inside the mask; the
    // fraction is then 0.
    const int upper = std::min(lower + 1, inputCount - 1);
    const float fraction = p - static_cast<float>(lower);
    plan.lower.push_back(lower);
    plan.upper.push_back(upper);
    plan.upperWeight.push_back(fraction);
    plan.lowerWeight.push_back(1 - fraction);
    // The highest index the plan reads, kept so that resampleMask can check a mask's length once
    // and not per frame.
    plan.maxUpper = std::max(plan.maxUpper, upper);
  }
  return plan;
}

// Returns an empty vector when the mask is too short for the plan, so callers must check for that.
// A longer mask is accepted and its extra frames are ignored.
std::vector<float> OfflineEmbeddingExtractor::resampleMask(std::span<const float> mask,
                                                           const MaskResamplePlan& plan) {
  if (mask.empty() || static_cast<int>(mask.size()) <= plan.maxUpper) return {};
  std::vector<float> out(static_cast<std::size_t>(plan.outputCount));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Blends two neighbouring frames at most, so mask {0, 1} stretched to four frames gives 0,
    // 0.25, 0.75 and 1. When shrinking, frames between the chosen positions do not contribute, as
    // nothing is averaged.
    out[i] = mask[static_cast<std::size_t>(plan.lower[i])] * plan.lowerWeight[i] +
             mask[static_cast<std::size_t>(plan.upper[i])] * plan.upperWeight[i];
  }
  return out;
}

// Writes the whole line to standard error with one call, bypassing the logger. The logger is used
// only when that write fails, and its static instance is created on the first failure.
void OfflineEmbeddingExtractor::writeProfilingLine(const std::string& text) {
  const std::string line = "[Profiling] " + text + "\n";
  if (::write(2, line.data(), line.size()) < 0) {
    static const AppLogger fallback("OfflineEmbedding");
    fallback.warning("Failed to write profiling log: " + std::string(std::strerror(errno)));
  }
}

}  // namespace drovan
