#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace coreml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

// One chunk of Orvessa phoneme ids to samples at 24 000 Hz in two predictions: the text
// model gives per token a duration in frames, 224 prosody and 512 text-feature channels; the
// durations are divided by the speaking rate and rounded (at least one frame each), both
// feature matrices are stretched to frame rate, and the acoustic model turns them and 600
// seeded Gaussian noise samples per frame into audio.
//
//   auto samples = OrvessaSynthesis::synthesizeChunk({0, 43, 0}, 1, 7, text, acoustic, 1.0f);
//
// The speaker id, when given, reaches both models as "voice" (version 1.2). Equal inputs and
// seeds give equal samples. Errors are OrvessaError: inputProcessingFailed (a token count
// outside 3...512, a speaking rate not above 0), predictionFailed (a failed prediction; a
// missing, non-float32 or wrongly sized output; a duration whose quotient by the rate is not
// finite or beyond a 64-bit count), durationOverflow (more than 4000 frames). Stateless: any
// number of calls may run at once.
namespace OrvessaSynthesis {

using Model = std::shared_ptr<const coreml::MLModel>;
using Array = std::shared_ptr<coreml::MLMultiArray>;

std::vector<float> synthesizeChunk(const std::vector<std::int32_t>& tokenIds,
                                   std::optional<std::int32_t> speakerId, std::uint64_t seed,
                                   const Model& textModel, const Model& acousticModel, float speed);

// Each duration divided by `speed` in 32-bit float, rounded half to even, at least 1.
std::vector<std::int64_t> frameDurations(std::span<const float> durations, float speed);
// A channels × n row-major matrix with column i repeated durations[i] times.
std::vector<float> expandToFrames(std::span<const float> matrix, std::int64_t channels,
                                  std::span<const std::int64_t> durations);
// Box–Muller pairs (cosine, sine) over SplitMix64 24-bit uniforms; seed 0 stands for
// 0x9E3779B97F4A7C15. An odd count keeps only the cosine of the last pair.
std::vector<float> gaussianNoise(std::size_t count, std::uint64_t seed);

std::shared_ptr<coreml::MLFeatureProvider> predictFeatures(
    const Model& model, const std::map<std::string, Array>& inputs);
// The rows × columns matrix of a float32 output whose last dimension is `columns` and whose
// size is rows × columns, read through its strides.
std::vector<float> readFloatOutput(const coreml::MLFeatureProvider& output, const std::string& name,
                                   std::int64_t rows, std::int64_t columns);
Array makeInt32Array(std::span<const std::int32_t> values, std::vector<std::int64_t> shape);
Array makeFloatArray(std::span<const float> values, std::vector<std::int64_t> shape);

// A 32-bit float as its shortest round-tripping decimal ("0.0", "-1.0", "nan").
std::string describeFloat(float value);

}  // namespace OrvessaSynthesis

}  // namespace drovan
