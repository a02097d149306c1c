/*
 * Turns metadata.json into a configuration in two stages: a lenient read, in which absent or
 * unusable values are replaced by fallbacks, and a strict check, in which values that were read
 * but lie out of range stop the load. The helpers follow that split: integerOr and shapeOr do not
 * complain about a wrong type, while requireSize and requireShape throw through invalid(). Later
 * buffer sizes come from these numbers, so arithmetic on them relies on validate() having run.
 */
#include "ASR/Streaming/Nemotron/NemotronStreamingConfig.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "ASR/Types/ASRError.h"
#include "Shared/Config/ConfigField.h"
#include "foundation/JsonReader.h"

namespace drovan {

namespace {

// Larger sizes than any model has; they keep products of sizes far from overflow, and a chunk
// (at most 65 536 mel frames, about eleven minutes) from asking for gigabytes.
constexpr std::int64_t kMaxSize = 1 << 20;
constexpr std::int64_t kMaxFrames = 1 << 16;
// 268 435 456 elements, the cap for the product of a cache shape and for the mel input.
constexpr std::int64_t kMaxCacheElements = std::int64_t{1} << 28;

// Strings, booleans, null and fractions give no value. 16000.0 equals its truncation and gives
// 16000; 2.5 does not equal 2 and gives nothing.
std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
  }
  // A float that holds an integer converts, as the platform's number bridging does.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// A wrong type counts as a missing key, so "16000" in quotes yields the fallback; a number such as
// 0 is returned as read and left to validate().
std::int64_t integerOr(const nlohmann::json& object, const char* key, std::int64_t fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  return integerValue(*found).value_or(fallback);
}

std::vector<std::int64_t> shapeOr(const nlohmann::json& object, const char* key,
                                  std::vector<std::int64_t> fallback) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return fallback;
  std::vector<std::int64_t> shape;
  for (const auto& element : *found) {
    const auto value = integerValue(element);
    // One unusable element discards the whole array, so read and fallback dimensions are not
    // mixed. An empty array passes here and is rejected by requireShape.
    if (!value) return fallback;
    shape.push_back(*value);
  }
  return shape;
}

[[noreturn]] void invalid(const std::string& key, const std::string& rule) {
  throw ASRError::processingFailed("Invalid metadata.json: \"" + key + "\" " + rule);
}

void requireSize(const char* key, std::int64_t value, std::int64_t largest = kMaxSize) {
  if (value < 1 || value > largest) {
    invalid(key,
            "must be between 1 and " + std::to_string(largest) + ", not " + std::to_string(value));
  }
}

void requireShape(const char* key, const std::vector<std::int64_t>& shape) {
  if (shape.empty()) invalid(key, "must have at least one dimension");
  std::int64_t elements = 1;
  for (auto dimension : shape) {
    if (dimension < 1 || dimension > kMaxCacheElements) {
      invalid(key, "must have positive dimensions, not " + std::to_string(dimension));
    }
    // Both factors are at most 2^28 here, so the product is at most 2^56 and cannot overflow 64
    // bits before the check below. The shape {1, 24, 70, 1024} comes to 1 720 320 elements.
    elements *= dimension;
    if (elements > kMaxCacheElements) {
      invalid(key, "must have at most " + std::to_string(kMaxCacheElements) + " elements");
    }
  }
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::read(const std::filesystem::path& metadataFile) {
  const auto json = foundation::JsonReader().readFile(metadataFile);
  if (!json.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
  NemotronStreamingConfig defaults;
  NemotronStreamingConfig config;
  // The fallbacks are literals, separate from the struct's member defaults: chunkMelFrames falls
  // back to 112, not 224. With them, 9 cached and 112 new frames make the 121 of total_mel_frames.
  config.sampleRate = integerOr(json, "sample_rate", 16000);
  config.melFeatures = integerOr(json, "mel_features", 128);
  config.chunkMelFrames = integerOr(json, "chunk_mel_frames", 112);
  config.chunkMs = integerOr(json, "chunk_ms", 1120);
  config.preEncodeCache = integerOr(json, "pre_encode_cache", 9);
  config.totalMelFrames = integerOr(json, "total_mel_frames", 121);
  config.vocabSize = integerOr(json, "vocab_size", 1024);
  config.blankIdx = integerOr(json, "blank_idx", 1024);
  config.encoderDim = integerOr(json, "encoder_dim", 1024);
  config.decoderHidden = integerOr(json, "decoder_hidden", 640);
  config.decoderLayers = integerOr(json, "decoder_layers", 2);
  config.cacheChannelShape = shapeOr(json, "cache_channel_shape", defaults.cacheChannelShape);
  config.cacheTimeShape = shapeOr(json, "cache_time_shape", defaults.cacheTimeShape);
  config.validate();
  return config;
}

void NemotronStreamingConfig::validate() const {
  requireSize("sample_rate", sampleRate);
  requireSize("mel_features", melFeatures);
  requireSize("chunk_mel_frames", chunkMelFrames, kMaxFrames);
  requireSize("chunk_ms", chunkMs);
  requireSize("total_mel_frames", totalMelFrames, kMaxFrames);
  requireSize("vocab_size", vocabSize);
  requireSize("encoder_dim", encoderDim);
  requireSize("decoder_hidden", decoderHidden);
  requireSize("decoder_layers", decoderLayers);
  // At least one column of the encoder input must remain for new frames after the cached ones; 0
  // is allowed and means that nothing is carried over.
  if (preEncodeCache < 0 || preEncodeCache >= totalMelFrames) {
    invalid("pre_encode_cache", "must be at least 0 and below \"total_mel_frames\" (" +
                                    std::to_string(totalMelFrames) + "), not " +
                                    std::to_string(preEncodeCache));
  }
  // The id becomes the first decoder token, which is held as a std::int32_t, so a larger value
  // would not survive the conversion.
  if (blankIdx < 0 || blankIdx > std::numeric_limits<std::int32_t>::max()) {
    invalid("blank_idx", "must be a 32-bit token id, not " + std::to_string(blankIdx));
  }
  // The size checks above bound this product by 2^36, so it cannot overflow; 128 bins by 121
  // frames give 15 488.
  if (melFeatures * totalMelFrames > kMaxCacheElements) {
    invalid("total_mel_frames",
            "makes a mel input larger than " + std::to_string(kMaxCacheElements) + " values");
  }
  requireShape("cache_channel_shape", cacheChannelShape);
  requireShape("cache_time_shape", cacheTimeShape);
}

std::string NemotronStreamingConfig::description() const {
  using configfield::list;
  return "sampleRate=" + std::to_string(sampleRate) +
         " melFeatures=" + std::to_string(melFeatures) +
         " chunkMelFrames=" + std::to_string(chunkMelFrames) +
         " chunkMs=" + std::to_string(chunkMs) +
         " preEncodeCache=" + std::to_string(preEncodeCache) +
         " totalMelFrames=" + std::to_string(totalMelFrames) +
         " vocabSize=" + std::to_string(vocabSize) + " blankIdx=" + std::to_string(blankIdx) +
         " encoderDim=" + std::to_string(encoderDim) +
         " decoderHidden=" + std::to_string(decoderHidden) +
         " decoderLayers=" + std::to_string(decoderLayers) +
         " cacheChannelShape=" + list(cacheChannelShape) +
         " cacheTimeShape=" + list(cacheTimeShape);
}

}  // namespace drovan
