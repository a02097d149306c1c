/*
 * Runs a chunk of tokens through the encoder and then a bucket-sized synthesizer, with the
 * expansion from tokens to frames done here in between. durations() decides how many frames each
 * token gets, their sum picks the bucket, and finishAudio() uses the same sum to cut off the
 * bucket's padding. Settings are checked before any model runs. The store is the only shared
 * state; everything else is local to a call.
 */
#include "TTS/Brennic/BrennicSynthesizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "Shared/ML/FeatureArrays.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/Brennic/BrennicError.h"
#include "TTS/Brennic/BrennicModelStore.h"
#include "TTS/Brennic/BrennicNoise.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using Model = BrennicModelStore::Model;

constexpr std::int64_t kTokens = BrennicConstants::encoderTokens;

std::string number(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = std::to_string(value);
  // to_string writes six decimals, so 1.500000 becomes "1.5" and 2.000000 becomes "2." and then
  // "2"; the point stops the trim from reaching integer zeros, as in 10.000000.
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

Array floatArray(const std::vector<float>& values, std::vector<std::int64_t> shape) {
  auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
  array->copyFromFloats(values.data());
  return array;
}

std::shared_ptr<coreml::MLFeatureProvider> predict(const Model& model,
                                                   const std::map<std::string, Array>& inputs) {
  try {
    const coreml::MLDictionaryFeatureProvider provider(inputs);
    return model->prediction(provider);
  } catch (const std::exception& error) {
    if (platform::isCancellation(error)) throw;
    throw BrennicError::predictionFailed(errorDescription(error));
  }
}

// Refuses an output too short for what the chain reads from it.
void requireValues(const std::vector<float>& values, std::size_t needed, const char* name) {
  if (values.size() < needed) {
    throw BrennicError::predictionFailed("output '" + std::string(name) + "' holds " +
                                         std::to_string(values.size()) +
                                         " values, expected at least " + std::to_string(needed));
  }
}

}  // namespace

std::vector<float> BrennicSynthesizer::readFloatOutput(const coreml::MLFeatureProvider& output,
                                                       const std::string& name) {
  const auto array = ml::arrayFeature(output, name);
  if (!array) throw BrennicError::predictionFailed("missing output '" + name + "'");
  switch (array->dataType()) {
    case coreml::MLMultiArrayDataType::float16:
    case coreml::MLMultiArrayDataType::float32:
    case coreml::MLMultiArrayDataType::float64:
      return array->toFloats();
    default:
      throw BrennicError::predictionFailed("unsupported dtype for '" + name + "'");
  }
}

std::vector<int> BrennicSynthesizer::durations(std::span<const float> logw, float speed) {
  const float scale = 1.0f / speed;
  std::vector<int> frames(logw.size(), 0);
  double total = 0;
  for (std::size_t i = 0; i < logw.size(); ++i) {
    if (!std::isfinite(logw[i])) {
      throw BrennicError::inputProcessingFailed("log-duration of token " + std::to_string(i) +
                                                " is not finite (" + number(logw[i]) + ")");
    }
    // A log-duration of 1.2 gives exp 3.32, hence 4 frames at speed 1 and 2 at speed 2; one of 100
    // overflows to infinity and is refused below.
    const float duration = std::ceil(scale * std::exp(logw[i]));
    if (std::isnan(duration) || duration == std::numeric_limits<float>::infinity()) {
      throw BrennicError::inputProcessingFailed("duration of token " + std::to_string(i) +
                                                " is not finite at speed " + number(speed));
    }
    // Reached for a negative speed, or for an exp that underflows to 0; the token gets no frames.
    if (duration <= 0) continue;
    total += duration;  // exact in double for any realistic count, never overflowing
    // The cap keeps the cast to int in range. A capped count is never returned, because such a
    // total exceeds 2048 and throws.
    frames[i] = static_cast<int>(std::min(duration, 2.0f * BrennicConstants::maxFrames));
  }
  if (total < 1) throw BrennicError::inputProcessingFailed("predicted zero total duration");
  if (total > BrennicConstants::maxFrames) {
    // Casting a double of 2^63 or more to long long is undefined, so such totals are reported as
    // the largest long long.
    constexpr double largest = static_cast<double>(std::numeric_limits<long long>::max());
    throw BrennicError::durationOverflow(
        total >= largest ? std::numeric_limits<long long>::max() : static_cast<long long>(total),
        BrennicConstants::maxFrames);
  }
  return frames;
}

void BrennicSynthesizer::finishAudio(std::vector<float>& samples, long long frames) {
  const auto limit = static_cast<std::size_t>(std::max(0LL, frames)) *
                     static_cast<std::size_t>(BrennicConstants::hopLength);
  if (samples.size() > limit) samples.resize(limit);
  const std::size_t count = samples.size();
  const auto fadeLength = static_cast<std::size_t>(BrennicConstants::edgeFadeMs *
                                                   BrennicConstants::sampleRate / 1000.0);
  // Half the length at most, so the two fades never overlap: 100 samples fade over 50 at each end.
  const std::size_t fade = std::min(count / 2, fadeLength);
  if (count >= 2) {
    for (std::size_t j = 0; j < fade; ++j) {
      const float gain = static_cast<float>(j) / static_cast<float>(fade);
      samples[j] *= gain;
      samples[count - 1 - j] *= gain;
    }
  }
  // NaN needs its own test because clamp would return it unchanged. Running after the fade also
  // catches an infinite sample that a gain of 0 turned into NaN.
  for (auto& sample : samples) sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
}

std::vector<float> BrennicSynthesizer::synthesize(const std::vector<std::int32_t>& tokens,
                                                  float noiseScale, float speed,
                                                  std::uint64_t seed) const {
  const std::size_t n = tokens.size();
  if (n < 1 || n > static_cast<std::size_t>(kTokens)) {
    throw BrennicError::inputProcessingFailed(
        "token count " + std::to_string(n) + " out of range (1..." + std::to_string(kTokens) + ")");
  }
  // A tiny speed such as 1e-39 is finite, yet its reciprocal overflows float, and durations()
  // multiplies by that reciprocal.
  if (!std::isfinite(speed) || speed == 0.0f || !std::isfinite(1.0f / speed)) {
    throw BrennicError::inputProcessingFailed("speed must be finite and not 0 (got " +
                                              number(speed) + ")");
  }
  if (!std::isfinite(noiseScale)) {
    throw BrennicError::inputProcessingFailed("noise scale must be finite (got " +
                                              number(noiseScale) + ")");
  }

  // Encoder: priors and log-durations for the padded tokens.
  std::vector<std::int32_t> tokenBuffer(static_cast<std::size_t>(kTokens), 0);
  std::copy(tokens.begin(), tokens.end(), tokenBuffer.begin());
  std::vector<float> tokenMask(static_cast<std::size_t>(kTokens), 0.0f);
  // The mask is what marks the real tokens, since the padding uses id 0 just as the blank does.
  std::fill_n(tokenMask.begin(), n, 1.0f);
  const auto encoder = store ? store->encoder() : throw BrennicError::notInitialized();
  auto tokenArray = coreml::MLMultiArray::make({1, kTokens}, coreml::MLMultiArrayDataType::int32);
  tokenArray->copyFromInt32(tokenBuffer.data());
  const auto encoded = predict(
      encoder, {{"tokens", tokenArray}, {"x_mask", floatArray(tokenMask, {1, 1, kTokens})}});
  const auto meanPrior = readFloatOutput(*encoded, "m_p");
  const auto logDeviation = readFloatOutput(*encoded, "logs_p");
  const auto logDuration = readFloatOutput(*encoded, "logw");
  const auto channels = static_cast<std::size_t>(BrennicConstants::interChannels(variant));
  requireValues(meanPrior, channels * kTokens, "m_p");
  requireValues(logDeviation, channels * kTokens, "logs_p");
  requireValues(logDuration, n, "logw");

  // Durations and the bucket.
  const auto frames = durations(std::span(logDuration).first(n), speed);
  long long total = 0;
  for (int count : frames) total += count;
  const auto [synthesizer, bucket] = store->synthesizer(total);
  const auto width = static_cast<std::size_t>(bucket);

  // Latent: token priors expanded to frames, with seeded noise drawn frame by frame.
  std::vector<float> frameMask(width, 0.0f);
  std::fill_n(frameMask.begin(), total, 1.0f);
  std::vector<float> latent(channels * width, 0.0f);
  BrennicNoise noise(seed);
  std::size_t frame = 0;
  // Durations {2, 0, 3} give frames 0 and 1 to token 0 and frames 2 to 4 to token 2. Noise is
  // drawn for all channels of a frame before the next frame, so the values for a seed do not
  // depend on the bucket width; swapping the loops would change the audio.
  for (std::size_t i = 0; i < n; ++i) {
    for (int repeat = 0; repeat < frames[i]; ++repeat, ++frame) {
      for (std::size_t k = 0; k < channels; ++k) {
        const float e = noise.nextGaussian();
        // Both arrays are laid out channel by channel: channel 2, token 3 reads index 2 × 512 + 3
        // = 1027, and frame 10 of that channel in a 256 bucket is written to 522.
        const std::size_t prior = k * kTokens + i;
        latent[k * width + frame] =
            meanPrior[prior] + noiseScale * (e * std::exp(logDeviation[prior]));
      }
    }
  }

  const std::int64_t c = static_cast<std::int64_t>(channels), b = bucket;
  const auto decoded = predict(synthesizer, {{"z_p", floatArray(latent, {1, c, b})},
                                             {"y_mask", floatArray(frameMask, {1, 1, b})}});
  auto samples = readFloatOutput(*decoded, "audio");
  // With 300 frames in the 384 bucket, the audio is cut to 300 × 256 = 76 800 samples.
  finishAudio(samples, total);
  return samples;
}

}  // namespace drovan
