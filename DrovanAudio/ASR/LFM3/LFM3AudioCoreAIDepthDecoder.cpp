/*
 * Samples the codes of one audio frame with a single run of a Core AI function. The constructor
 * stores the descriptors of the inputs and the output and packs the sampling parameters once as
 * halves. Each decode call then turns the order into a one-hot plan, copies every input into a
 * fresh array fitted to its descriptor, runs the function and range-checks the codes before
 * returning them. No state passes from one frame to the next here, so the caller supplies noise
 * and presence each time.
 */
#include "ASR/LFM3/LFM3AudioCoreAIDepthDecoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreai/Runtime.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

using coreai::NDArray;
using coreai::NDArrayDescriptor;
using coreai::ScalarType;

constexpr const char* kInputs[] = {"h", "sched", "noise", "present", "params"};

// A dense array of the descriptor's shape holding `values` (halves). A single dynamic
// dimension takes whatever the values leave for it.
NDArray filled(const std::string& name, const NDArrayDescriptor& descriptor,
               std::span<const std::uint16_t> values) {
  // Works on a copy of the shape, so the error below can still print the descriptor's own
  // dimensions, dynamic ones included.
  auto shape = descriptor.shape;
  const auto count = static_cast<std::int64_t>(values.size());
  std::int64_t known = 1;
  std::size_t dynamic = shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) {
      dynamic = i;
    } else {
      known *= shape[i];
    }
  }
  // For 36 values and a shape of {-1, 12}, known is 12 and the dynamic dimension becomes 3. With
  // 30 values the division leaves a remainder, so the dimension stays negative and is refused
  // below. Of two dynamic dimensions only the last is filled in, which leaves the other
  // unresolved.
  if (dynamic < shape.size() && known > 0 && count % known == 0) shape[dynamic] = count / known;
  std::int64_t elements = 1;
  bool unresolved = false;
  for (const auto d : shape) {
    unresolved = unresolved || d < 0;
    elements *= std::max<std::int64_t>(d, 0);
  }
  // The element count must match exactly and the type must be float16, because the copy below
  // moves the values as one raw block of halves.
  if (unresolved || shape.size() > 2 || elements != count ||
      descriptor.scalarType != ScalarType::float16) {
    throw LFM3AudioError::processingFailed("depth_frame " + name + ": " + std::to_string(count) +
                                           " values for shape " + ml::shapeText(descriptor.shape));
  }
  NDArray array(descriptor.resolvingDynamicDimensions(shape));
  std::memcpy(array.data(), values.data(), values.size_bytes());
  return array;
}

}  // namespace

LFM3AudioCoreAIDepthDecoder::LFM3AudioCoreAIDepthDecoder(const std::filesystem::path& url,
                                                         LFM3AudioSpeechSampling sampling) {
  const auto runtime = coreai::currentRuntime();
  if (!runtime) throw LFM3AudioError::unsupportedPlatform(LFM3AudioModels::coreAIRequired);
  model_ = runtime->loadModel(url, coreai::SpecializationOptions{coreai::ComputeUnitKind::gpu});
  const auto names = model_->functionNames();
  const auto descriptor = model_->functionDescriptor("depth_frame");
  if (std::find(names.begin(), names.end(), "depth_frame") == names.end() || !descriptor) {
    std::string list = "[";
    for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", \"" : "\"") + names[i] + "\"";
    throw LFM3AudioError::invalidModel("Core AI depth bundle has no `depth_frame` (" + list + "])");
  }
  // Only the presence of the inputs is checked here. Their sizes and element type are tested by
  // filled on each decode, when the number of values is known.
  for (const char* name : kInputs) {
    const auto input = descriptor->inputDescriptor(name);
    if (!input) {
      throw LFM3AudioError::invalidModel(std::string("Core AI depth_frame input ") + name);
    }
    descriptors_[name] = *input;
  }
  const auto codes = descriptor->outputDescriptor("codes");
  // decode reads this output through an int32 pointer, so another element type must be refused
  // before the first run.
  if (!codes || codes->scalarType != ScalarType::int32) {
    throw LFM3AudioError::invalidModel("Core AI depth_frame output codes");
  }
  descriptors_["codes"] = *codes;
  function_ = model_->loadFunction("depth_frame");
  // The bundle decides what a temperature of 0 means: it receives 1 / 0 as +infinity.
  const float inverseTemperature = sampling.temperature == 0.0f
                                       ? std::numeric_limits<float>::infinity()
                                       : 1.0f / sampling.temperature;
  // A temperature of 0.5 is stored as 2. Of topK only whether it is positive reaches the function,
  // as 1 or 0, and not its value.
  params_ = {coreml::floatToHalf(inverseTemperature), coreml::floatToHalf(sampling.penalty),
             coreml::floatToHalf(sampling.topK > 0 ? 1.0f : 0.0f), coreml::floatToHalf(1.0f)};
}

LFM3AudioCoreAIDepthDecoder::Codes LFM3AudioCoreAIDepthDecoder::decode(
    std::span<const std::uint16_t> hidden, const Order& order, std::span<const std::uint16_t> noise,
    std::span<const std::uint16_t> present) {
  std::lock_guard lock(mutex_);
  std::array<std::uint16_t, 36> sched{};
  // Must come before the loop, which uses each entry as an index without a check of its own. With
  // entries in 0...11 the largest index is 2 * 12 + 11 = 35, the last element of sched.
  LFM3AudioDepthDecoder::requirePermutation(order);
  for (int s = 0; s < 12; ++s) {
    const int c = order[static_cast<std::size_t>(s)];
    // The plan is 3 rows of 12 columns, a row per step and a column per codebook, and each step
    // takes four consecutive entries of the order. If entry s = 5 is codebook 7, row 1 is marked
    // at index 1 * 12 + 7 = 19.
    sched[static_cast<std::size_t>((s / 4) * 12 + c)] = coreml::floatToHalf(1.0f);
  }
  const NDArray h = filled("h", descriptors_.at("h"), hidden);
  const NDArray plan = filled("sched", descriptors_.at("sched"), sched);
  const NDArray gumbel = filled("noise", descriptors_.at("noise"), noise);
  const NDArray presence = filled("present", descriptors_.at("present"), present);
  const NDArray parameters = filled("params", descriptors_.at("params"), params_);

  auto shape = descriptors_.at("codes").shape;
  // A dynamic dimension is taken as the 12 codes of a frame, so {1, -1} is allocated as {1, 12}.
  for (auto& d : shape) {
    if (d < 0) d = 12;
  }
  NDArray codes(descriptors_.at("codes").resolvingDynamicDimensions(shape));
  function_->run({{"h", &h},
                  {"sched", &plan},
                  {"noise", &gumbel},
                  {"present", &presence},
                  {"params", &parameters}},
                 {}, {{"codes", &codes}});

  // Only codes 0...2016 index the presence counts and the embedding rows downstream.
  if (codes.count() < 12) {
    throw LFM3AudioError::processingFailed("depth_frame returned " + std::to_string(codes.count()) +
                                           " codes");
  }
  const auto* values = static_cast<const std::int32_t*>(codes.data());
  Codes frame{};
  // Only the first 12 values are read, even if the array holds more. One bad code throws and drops
  // the whole frame, so the caller never gets a partly checked one.
  for (std::size_t c = 0; c < frame.size(); ++c) {
    if (values[c] < 0 || values[c] > LFM3AudioDepthDecoder::entries - 1) {
      throw LFM3AudioError::processingFailed("depth decoder code " + std::to_string(values[c]));
    }
    frame[c] = values[c];
  }
  return frame;
}

}  // namespace drovan
