/*
 * Runs the text model on one chunk of token ids, stretches its per-token output to frames, and
 * runs the acoustic model on the result. synthesizeChunk drives the other functions: the text
 * outputs are read as dense matrices of n columns, frameDurations turns the predicted durations
 * into counts, and expandToFrames repeats columns by those counts. The sum of the counts then
 * fixes the length of both feature inputs, the noise and the expected audio. Sizes are checked
 * before anything is allocated from them, and nothing is kept between calls.
 */
#include "TTS/Orvessa/OrvessaSynthesis.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "Shared/ML/FeatureArrays.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/Orvessa/OrvessaConstants.h"
#include "TTS/Orvessa/OrvessaError.h"
#include "TTS/Shared/SplitMix64.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan::OrvessaSynthesis {

namespace {

// Both bounds are inclusive: 3 and 512 ids pass, 2 and 513 are refused.
constexpr std::int64_t kMinTokens = 3;
constexpr std::int64_t kMaxTokens = 512;
// 2^63 as a float: the first quotient that no 64-bit count holds.
constexpr float kCountLimit = 9223372036854775808.0f;

}  // namespace

std::string describeFloat(float value) {
  // Non-finite values are handled first, since "nan" and "inf" hold neither '.' nor 'e' and would
  // otherwise gain a ".0" below.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Whole numbers come out of to_chars bare, so 1 becomes "1.0"; "1e+20" already reads as a float
  // and stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::vector<std::int64_t> frameDurations(std::span<const float> durations, float speed) {
  std::vector<std::int64_t> frames;
  frames.reserve(durations.size());
  for (std::size_t i = 0; i < durations.size(); ++i) {
    const float quotient = durations[i] / speed;
    // Every token keeps at least one frame, however negative its prediction: only counts
    // that cannot be frames at all (not finite, or too many) are refused.
    if (std::isfinite(quotient) && quotient <= 0.5f) {
      // Leaving here also keeps hugely negative quotients, such as -1e30, away from the integer
      // cast below, which could not hold them.
      frames.push_back(1);
      continue;
    }
    if (!std::isfinite(quotient) || quotient >= kCountLimit) {
      throw OrvessaError::predictionFailed("duration of token " + std::to_string(i) + " (" +
                                           describeFloat(durations[i]) + " at speed " +
                                           describeFloat(speed) + ") is not a frame count");
    }
    // The quotient is now finite, above 0.5 and below 2^63, so the cast is defined. In the default
    // rounding mode ties go to the even count: 2.5 gives 2 and 3.5 gives 4.
    const auto rounded = static_cast<std::int64_t>(std::nearbyint(quotient));
    frames.push_back(rounded < 1 ? 1 : rounded);
  }
  return frames;
}

// Works row by row: with 2 channels, durations {2, 1} turn {1, 2, 3, 4} into {1, 1, 2, 3, 3, 4}.
// The caller must pass channels × n values and no negative count; neither is checked here.
std::vector<float> expandToFrames(std::span<const float> matrix, std::int64_t channels,
                                  std::span<const std::int64_t> durations) {
  const auto n = durations.size();
  std::size_t total = 0;
  for (auto count : durations) total += static_cast<std::size_t>(count);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(channels) * total);
  for (std::int64_t r = 0; r < channels; ++r) {
    const float* row = matrix.data() + static_cast<std::size_t>(r) * n;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), durations[i], row[i]);
  }
  return out;
}

std::vector<float> gaussianNoise(std::size_t count, std::uint64_t seed) {
  std::uint64_t state = seed == 0 ? 0x9E3779B97F4A7C15ull : seed;
  auto uniform = [&state] {
    // The top 24 bits plus 1 give 1 to 2^24, scaled to (0, 1]. Zero cannot occur, so the logarithm
    // below stays finite, and each value is exact in a 32-bit float.
    return static_cast<float>((splitMix64Next(state) >> 40) + 1) * 0x1.0p-24f;
  };
  std::vector<float> noise(count);
  // Each round draws two uniforms, u1 before u2, even when only one sample is left: a count of 3
  // uses four draws. Changing the order or number of draws changes the noise a seed stands for.
  for (std::size_t i = 0; i < count; i += 2) {
    const float u1 = uniform();
    const float u2 = uniform();
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float theta = 6.283185f * u2;
    noise[i] = r * std::cos(theta);
    if (i + 1 < count) noise[i + 1] = r * std::sin(theta);
  }
  return noise;
}

std::shared_ptr<coreml::MLFeatureProvider> predictFeatures(
    const Model& model, const std::map<std::string, Array>& inputs) {
  try {
    const coreml::MLDictionaryFeatureProvider provider(inputs);
    return model->prediction(provider);
  } catch (const std::exception& error) {
    // Cancellation passes through with its own type, so callers can tell a stopped task from a
    // failed model.
    if (platform::isCancellation(error)) throw;
    throw OrvessaError::predictionFailed(errorDescription(error));
  }
}

std::vector<float> readFloatOutput(const coreml::MLFeatureProvider& output, const std::string& name,
                                   std::int64_t rows, std::int64_t columns) {
  const auto array = ml::arrayFeature(output, name);
  if (!array) throw OrvessaError::predictionFailed("missing output '" + name + "'");
  if (array->dataType() != coreml::MLMultiArrayDataType::float32)
    throw OrvessaError::predictionFailed("output '" + name + "' is not float32");
  const auto& shape = array->shape();
  std::int64_t size = 1;
  for (auto dimension : shape) size *= dimension;
  // Leading dimensions are accepted as long as the total size fits, so 224 rows may arrive as {1,
  // 224, n}. The empty test must come first, because back() needs an element.
  if (shape.empty() || shape.back() != columns || size != rows * columns) {
    throw OrvessaError::predictionFailed("output '" + name + "' has shape " + ml::shapeText(shape) +
                                         ", expected " + std::to_string(rows) + "\u00D7" +
                                         std::to_string(columns));
  }
  const auto& strides = array->strides();
  const std::int64_t last = strides.back();
  // A one-dimensional output can only have passed with a single row, so the 0 is never multiplied
  // by a later row.
  const std::int64_t previous = strides.size() > 1 ? strides[strides.size() - 2] : 0;
  const auto* data = static_cast<const float*>(array->dataPointer());
  std::vector<float> out(static_cast<std::size_t>(rows * columns));
  // Indexing through the strides, counted in elements, gives a dense result even where rows are
  // padded in memory.
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < columns; ++c)
      out[static_cast<std::size_t>(r * columns + c)] = data[c * last + r * previous];
  return out;
}

// The copy receives only a pointer, so the product of the shape must equal the number of values;
// the same holds for makeFloatArray.
Array makeInt32Array(std::span<const std::int32_t> values, std::vector<std::int64_t> shape) {
  auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::int32);
  array->copyFromInt32(values.data());
  return array;
}

Array makeFloatArray(std::span<const float> values, std::vector<std::int64_t> shape) {
  auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
  array->copyFromFloats(values.data());
  return array;
}

std::vector<float> synthesizeChunk(const std::vector<std::int32_t>& tokenIds,
                                   std::optional<std::int32_t> speakerId, std::uint64_t seed,
                                   const Model& textModel, const Model& acousticModel,
                                   float speed) {
  const auto n = static_cast<std::int64_t>(tokenIds.size());
  if (n < kMinTokens || n > kMaxTokens) {
    throw OrvessaError::inputProcessingFailed("token count " + std::to_string(n) +
                                              " out of range (3..." + std::to_string(kMaxTokens) +
                                              ")");
  }
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(speed > 0.0f))
    throw OrvessaError::inputProcessingFailed("speed must be > 0, got " + describeFloat(speed));

  std::map<std::string, Array> textInputs{{"input_ids", makeInt32Array(tokenIds, {1, n})}};
  // Kept outside the text inputs because the same array goes to the acoustic model later; without
  // a speaker neither model gets a "voice" entry.
  std::optional<Array> voice;
  if (speakerId) {
    const std::int32_t id = *speakerId;
    voice = makeInt32Array(std::span(&id, 1), {1});
    textInputs["voice"] = *voice;
  }
  const auto text = predictFeatures(textModel, textInputs);
  constexpr std::int64_t prosody = OrvessaConstants::prosodyChannels;
  constexpr std::int64_t features = OrvessaConstants::textChannels;
  // Reading against n guarantees one duration per token and n columns in both matrices, which
  // expandToFrames relies on.
  const auto durations = readFloatOutput(*text, "duration", 1, n);
  const auto d = readFloatOutput(*text, "d", prosody, n);
  const auto asr = readFloatOutput(*text, "asr_tok", features, n);

  const auto frames = frameDurations(durations, speed);
  std::int64_t total = 0;
  for (auto count : frames) {
    // On overflow the sum is pinned to the maximum. Counts are at least 1, so every further
    // addition overflows again and the total stays there, to be refused by the limit below.
    if (__builtin_add_overflow(total, count, &total)) total = std::numeric_limits<long long>::max();
  }
  if (total > OrvessaConstants::maxFrames)
    throw OrvessaError::durationOverflow(total, OrvessaConstants::maxFrames);

  // The limit has to be checked before this: at 600 samples per frame, 10 frames make 6000 samples
  // and the allowed 4000 make 2,400,000, so neither the product nor the buffers can run away.
  const std::int64_t samples = total * OrvessaConstants::samplesPerFrame;
  std::map<std::string, Array> acousticInputs{
      {"en", makeFloatArray(expandToFrames(d, prosody, frames), {1, prosody, total})},
      {"asr", makeFloatArray(expandToFrames(asr, features, frames), {1, features, total})},
      {"noise",
       makeFloatArray(gaussianNoise(static_cast<std::size_t>(samples), seed), {1, 1, samples})}};
  if (voice) acousticInputs["voice"] = *voice;
  const auto audio = predictFeatures(acousticModel, acousticInputs);
  return readFloatOutput(*audio, "audio", 1, samples);
}

}  // namespace drovan::OrvessaSynthesis
