/*
 * Runs four Core ML models in sequence, handing arrays from one to the next by name. The text is
 * encoded once and its ids, mask and style arrays are shared between stages. The duration
 * prediction has to come first, because the plan made from it sizes the noise, the mask and the
 * padding. Latents are flat vectors of channel rows, so changing the frame count means moving
 * rows. The helpers build inputs and run one prediction, turning failures into errors that name
 * the stage.
 */
#include "TTS/Supertonic3/Supertonic3Synthesizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/Supertonic3/Supertonic3Constants.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3LatentPlan.h"
#include "TTS/Supertonic3/Supertonic3ModelStore.h"
#include "TTS/Supertonic3/Supertonic3MultiArray.h"
#include "TTS/Supertonic3/Supertonic3UnicodeProcessor.h"
#include "TTS/Supertonic3/Supertonic3VoiceStyle.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"

namespace drovan {

namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using Shape = std::vector<std::int64_t>;
using Inputs = std::map<std::string, Array>;

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// The builders' errors as a "tensor" shape error naming the shape and the value count.
template <class Values, class Make>
Array tensor(const Values& values, const Shape& shape, Make make) {
  try {
    return make(values, shape);
  } catch (const std::exception& error) {
    throw Supertonic3Error::invalidTensorShape(
        "tensor", shapeText(shape),
        "len=" + std::to_string(values.size()) + " (" + errorDescription(error) + ")");
  }
}

Array floats(const std::vector<float>& values, const Shape& shape) {
  return tensor(values, shape, &Supertonic3MultiArray::makeFloat32);
}

Array ints(const std::vector<std::int32_t>& values, const Shape& shape) {
  return tensor(values, shape, &Supertonic3MultiArray::makeInt32);
}

// 1 followed by the dims without their first entry.
Shape styleShape(const std::vector<int>& dims) {
  // The first entry is replaced whatever it was: {3, 4, 5} gives {1, 4, 5}, and empty dims give
  // {1}.
  Shape shape{1};
  for (std::size_t i = 1; i < dims.size(); ++i) shape.push_back(dims[i]);
  return shape;
}

// Returns the named output and never null. Building the inputs and predicting have separate
// handlers, so the message tells which of the two failed.
Array predict(const Supertonic3ModelStore::Model& model, const char* stage, const Inputs& inputs,
              const char* outputName) {
  std::shared_ptr<coreml::MLFeatureProvider> provider;
  try {
    provider = std::make_shared<coreml::MLDictionaryFeatureProvider>(inputs);
  } catch (const std::exception& error) {
    throw Supertonic3Error::inferenceFailed(stage, "feature provider: " + errorDescription(error));
  }
  std::shared_ptr<coreml::MLFeatureProvider> output;
  try {
    output = model->prediction(*provider);
  } catch (const std::exception& error) {
    // A bare rethrow keeps the cancellation's own type, so callers can tell a stopped call from a
    // failed one.
    if (platform::isCancellation(error)) throw;
    throw Supertonic3Error::inferenceFailed(stage, errorDescription(error));
  }
  auto value = output ? output->featureValue(outputName) : nullptr;
  auto array = value ? value->multiArrayValue() : nullptr;
  if (!array) {
    throw Supertonic3Error::inferenceFailed(stage,
                                            std::string("missing '") + outputName + "' output");
  }
  return array;
}

// Each channel row of a [1, channels, from] latent, cut or extended with zeros to `to` frames.
std::vector<float> resizedRows(const std::vector<float>& latent, std::int64_t channels,
                               std::int64_t from, std::int64_t to) {
  // Starting from zeros means added frames need no further write. With 2 channels going from 3 to
  // 5 frames, [1,2,3,4,5,6] becomes [1,2,3,0,0,4,5,6,0,0]; resizing the flat vector instead would
  // leave the second row at the wrong offset.
  std::vector<float> out(static_cast<std::size_t>(channels * to), 0.0f);
  const auto kept = std::min(from, to);
  for (std::int64_t c = 0; c < channels; ++c) {
    std::copy_n(latent.begin() + c * from, kept, out.begin() + c * to);
  }
  return out;
}

}  // namespace

// The engine is per thread, so parallel calls share no state. Dropping 8 of 32 bits leaves 0 to
// 16777215, which a float holds exactly; scaled by 2^-24 the result stays below 1, where a full
// 32-bit value could round up to 1.
float Supertonic3Synthesizer::systemUniform() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<float>(engine() >> 8) * (1.0f / 16777216.0f);
}

// Takes two draws per value and keeps just the cosine half, so 3 values consume 6 draws. The draws
// are separate statements because a reproducible source depends on their order.
std::vector<float> Supertonic3Synthesizer::gaussianNoise(std::size_t count,
                                                         const UniformSource& uniform) {
  constexpr float twoPi = 6.283185f;
  std::vector<float> values(count);
  for (auto& value : values) {
    const float u1 = uniform ? uniform() : systemUniform();
    const float u2 = uniform ? uniform() : systemUniform();
    // The floor on u1 keeps the logarithm finite at 0 and bounds the result to about ±4.29, the
    // root of -2 ln 0.0001. For u1 = 0.5 and u2 = 0 the value is about 1.177.
    value = std::cos(twoPi * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
  }
  return values;
}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::synthesize(
    const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
    int totalSteps, float speed) const {
  if (totalSteps < 0) {
    throw Supertonic3Error::inferenceFailed(
        "vector_estimator", "totalSteps must not be negative, got " + std::to_string(totalSteps));
  }
  // Text ids and mask, then the four fixed inputs.
  const auto encoded = processor->encode({text}, {language});
  std::vector<std::int32_t> ids;
  ids.reserve(encoded.ids[0].size());
  for (auto id : encoded.ids[0]) {
    // Clamping saturates an id beyond 32 bits instead of letting the cast turn it into an
    // unrelated one; -1, the id for unknown characters, passes unchanged.
    ids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(
        id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
  }
  constexpr std::int64_t positions = Supertonic3Constants::textTFixed;
  const auto textIds = ints(ids, {1, positions});
  const auto textMask =
      floats({encoded.masks[0][0].begin(), encoded.masks[0][0].end()}, {1, 1, positions});
  const auto styleTtl = floats(style.ttlValues, styleShape(style.ttlDims));
  const auto styleDp = floats(style.dpValues, styleShape(style.dpDims));

  // Duration.
  const auto durationArray =
      predict(store->durationPredictor(), "duration_predictor",
              {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}}, "duration");
  const auto predicted = Supertonic3MultiArray::extractFloats(*durationArray);
  if (predicted.empty())
    throw Supertonic3Error::inferenceFailed("duration_predictor", "empty 'duration' output");
  const auto config = store->config();
  const auto plan = Supertonic3LatentPlan::make(predicted, speed, config);

  // Text embedding.
  const auto textEmb = predict(
      store->textEncoder(), "text_encoder",
      {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}}, "text_emb");

  // Noise, zero beyond the chunk's own frames.
  const std::int64_t channels = plan.channels;
  const std::int64_t frames = plan.latentLength;
  // Noise is drawn for the whole latent and the tail cleared afterwards, so the number of draws
  // follows the latent length, not the chunk's own frame count.
  auto noise = gaussianNoise(static_cast<std::size_t>(channels * frames), uniformSource);
  for (std::int64_t c = 0; c < channels; ++c)
    for (std::int64_t f = plan.frameCounts[0]; f < frames; ++f) noise[c * frames + f] = 0.0f;
  auto mask = plan.masks[0];

  // Vector estimator, padded to its bucket.
  const auto [estimator, paddedLength] = store->vectorEstimator(frames);
  // A bucket length at or below the frame count means no padding, so the latent is never shortened
  // here.
  const std::int64_t padded = std::max(paddedLength, frames);
  if (padded > frames) {
    noise = resizedRows(noise, channels, frames, padded);
    mask.resize(static_cast<std::size_t>(padded), 0.0f);
  }
  const Shape latentShape{1, channels, padded};
  Array latent = floats(noise, latentShape);
  const auto latentMask = floats(mask, {1, 1, padded});
  const auto total = floats({static_cast<float>(totalSteps)}, {1});
  // Feeds the previous latent back in, with current_step running from 0 to totalSteps - 1 while
  // the other inputs stay fixed. With 0 steps the loop is skipped and the noise itself goes to the
  // vocoder.
  for (int step = 0; step < totalSteps; ++step) {
    auto denoised = predict(estimator, "vector_estimator",
                            {{"noisy_latent", latent},
                             {"text_emb", textEmb},
                             {"style_ttl", styleTtl},
                             {"latent_mask", latentMask},
                             {"text_mask", textMask},
                             {"current_step", floats({static_cast<float>(step)}, {1})},
                             {"total_step", total}},
                            "denoised_latent");
    if (denoised->count() != channels * padded) {
      throw Supertonic3Error::invalidTensorShape("vector_estimator", shapeText(latentShape),
                                                 "count=" + std::to_string(denoised->count()));
    }
    // An output already laid out like the input is passed on by pointer, which saves a copy per
    // step; a different shape, type or memory layout is repacked into a dense float array.
    if (denoised->shape() == latentShape &&
        denoised->dataType() == coreml::MLMultiArrayDataType::float32 && denoised->isContiguous()) {
      latent = denoised;
    } else {
      latent = floats(Supertonic3MultiArray::extractFloats(*denoised), latentShape);
    }
  }

  // Crop the padding, then the vocoder.
  if (padded > frames) {
    latent =
        floats(resizedRows(Supertonic3MultiArray::extractFloats(*latent), channels, padded, frames),
               {1, channels, frames});
  }
  const auto wav = predict(store->vocoder(), "vocoder", {{"latent", latent}}, "wav");
  auto samples = Supertonic3MultiArray::extractFloats(*wav);
  const float firstDuration = plan.durations[0];
  // Uses the plan's duration rather than the raw prediction, so the cut agrees with the speed
  // setting and with the duration returned.
  samples.resize(static_cast<std::size_t>(Supertonic3LatentPlan::trimmedLength(
      static_cast<std::int64_t>(samples.size()), firstDuration, config.ae.sampleRate)));
  return {std::move(samples), firstDuration};
}

}  // namespace drovan
