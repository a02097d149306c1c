/*
 * Builds the recognizer's settings from a metadata JSON file and resolves language names to prompt
 * ids. Reading is lenient about form and strict about values: a field that is missing or of the
 * wrong type takes a fallback, while a number that was read but lies outside its limits makes
 * validation throw. Validation runs last, over fallbacks and file values alike, so a config is
 * returned only after passing it. Prompt lookup then works on the dictionary alone and falls back
 * to the default id instead of failing.
 */
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualStreamingConfig.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "ASR/Types/ASRError.h"
#include "Shared/Config/ConfigField.h"
#include "foundation/JsonReader.h"

namespace drovan {

namespace {

// Larger than any model's sizes, and small enough that every product the recognizer forms
// (chunk samples, mel inputs, cache and state arrays) stays far from overflow and from
// asking for gigabytes.
constexpr std::int64_t kMaxSize = 1 << 20;
// Applies to the frame counts. Multiplied by kMaxSize, the limit for the other sizes, it gives at
// most 2^36, so such products can be formed in 64 bits first and compared with kMaxElements
// afterwards.
constexpr std::int64_t kMaxFrames = 1 << 16;
constexpr std::int64_t kMaxElements = std::int64_t{1} << 28;
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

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
    // The range test must come before the cast, since converting a double outside the 64-bit range
    // is undefined; NaN fails the test too. 112.0 gives 112, while 112.5 differs from its
    // truncated value and gives nothing.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// A missing key and a value that is not a number look the same to the caller, so read() uses its
// fallback for both.
std::optional<std::int64_t> integerAt(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return integerValue(*found);
}

// One unusable element discards the whole array, so a shape is never read with a dimension left
// out. An empty array is still a value: it replaces the fallback, and requireShape() then rejects
// it for a cache shape.
std::optional<std::vector<std::int64_t>> integersAt(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::int64_t> values;
  for (const auto& element : *found) {
    const auto value = integerValue(element);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

// All or nothing, like integersAt(). An empty object counts as present and replaces the default
// dictionary, after which promptId() can return only the default id.
std::optional<std::map<std::string, std::int64_t>> integerObjectAt(const nlohmann::json& object,
                                                                   const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return std::nullopt;
  std::map<std::string, std::int64_t> values;
  for (const auto& [name, element] : found->items()) {
    const auto value = integerValue(element);
    if (!value) return std::nullopt;
    values[name] = *value;
  }
  return values;
}

[[noreturn]] void invalid(const std::string& key, const std::string& rule) {
  throw ASRError::processingFailed("Invalid multilingual metadata.json: \"" + key + "\" " + rule);
}

void requireSize(const char* key, std::int64_t value, std::int64_t largest = kMaxSize) {
  if (value < 1 || value > largest) {
    invalid(key,
            "must be between 1 and " + std::to_string(largest) + ", not " + std::to_string(value));
  }
}

void requireRange(const std::string& key, std::int64_t value, std::int64_t lowest,
                  std::int64_t highest, const char* what) {
  if (value < lowest || value > highest) {
    invalid(key, std::string("must be ") + what + ", not " + std::to_string(value));
  }
}

// Accepts one or more dimensions, each at least 1, whose product stays within kMaxElements.
void requireShape(const char* key, const std::vector<std::int64_t>& shape) {
  if (shape.empty()) invalid(key, "must have at least one dimension");
  std::int64_t elements = 1;
  for (auto dimension : shape) {
    if (dimension < 1 || dimension > kMaxElements) {
      invalid(key, "must have positive dimensions, not " + std::to_string(dimension));
    }
    // Both factors are at most 2^28 here, so the product is at most 2^56 and cannot overflow.
    // Testing it after each step keeps that true for any number of dimensions.
    elements *= dimension;
    if (elements > kMaxElements) {
      invalid(key, "must have at most " + std::to_string(kMaxElements) + " elements");
    }
  }
}

}  // namespace

// Tries the most exact spelling first and loosens it step by step. With only "en" in the
// dictionary, "EN_us" misses as written, as "EN-us" and as "en-US", then matches "en". An absent,
// empty or unmatched language gives defaultPromptId.
std::int64_t NemotronMultilingualStreamingConfig::promptId(
    const std::optional<std::string>& language) const {
  if (!language || language->empty()) return defaultPromptId;
  const auto lookup = [&](const std::string& key) -> std::optional<std::int64_t> {
    const auto found = promptDictionary.find(key);
    if (found == promptDictionary.end()) return std::nullopt;
    return found->second;
  };
  if (auto id = lookup(*language)) return *id;
  std::string dashed = *language;
  for (auto& c : dashed) {
    if (c == '_') c = '-';
  }
  if (auto id = lookup(dashed)) return *id;

  std::vector<std::string> pieces;
  // Only the first dash splits, so "zh-hans-cn" becomes "zh" and "hans-cn". Empty pieces are
  // dropped: "en-" leaves just "en", which skips the two-part lookup and goes to the language
  // alone.
  const auto dash = dashed.find('-');
  if (dash == std::string::npos) {
    pieces.push_back(dashed);
  } else {
    for (auto piece : {dashed.substr(0, dash), dashed.substr(dash + 1)}) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
  }
  // Changes ASCII letters only, so the result does not depend on the process locale and the bytes
  // of other UTF-8 characters stay intact.
  const auto cased = [](std::string text, bool upper) {
    for (auto& c : text) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  if (pieces.size() == 2) {
    if (auto id = lookup(cased(pieces[0], false) + "-" + cased(pieces[1], true))) return *id;
  }
  if (!pieces.empty()) {
    if (auto id = lookup(cased(pieces[0], false))) return *id;
  }
  return defaultPromptId;
}

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::read(
    const std::filesystem::path& metadataFile) {
  const auto json = foundation::JsonReader().readFile(metadataFile);
  if (!json.is_object()) {
    throw ASRError::processingFailed("Invalid multilingual metadata.json format");
  }
  NemotronMultilingualStreamingConfig config;
  config.chunkMelFrames = integerAt(json, "chunk_mel_frames").value_or(112);
  // Checked before the derived fallbacks are formed from it.
  requireSize("chunk_mel_frames", config.chunkMelFrames, kMaxFrames);
  config.sampleRate = integerAt(json, "sample_rate").value_or(16000);
  config.melFeatures = integerAt(json, "mel_features").value_or(128);
  // The fallback counts 10 ms per mel frame, so 112 frames give 1120. Even the largest chunk,
  // 65536 frames, gives 655360, which is within the limit validate() puts on chunk_ms.
  config.chunkMs = integerAt(json, "chunk_ms").value_or(config.chunkMelFrames * 10);
  config.preEncodeCache = integerAt(json, "pre_encode_cache").value_or(9);
  // The fallback adds a fixed 9 frames, so 112 gives 121. Above 65527 chunk frames the sum exceeds
  // kMaxFrames, and validate() rejects the file unless it states total_mel_frames itself.
  config.totalMelFrames = integerAt(json, "total_mel_frames").value_or(config.chunkMelFrames + 9);
  const auto vocabSize = integerAt(json, "vocab_size");
  config.vocabSize = vocabSize.value_or(13087);
  // Without its own entry the blank id follows the file's vocabulary size: a file giving only
  // vocab_size 500 gets blank 500, not 13087.
  config.blankIdx = integerAt(json, "blank_idx").value_or(vocabSize.value_or(13087));
  config.encoderDim = integerAt(json, "encoder_dim").value_or(1024);
  config.decoderHidden = integerAt(json, "decoder_hidden").value_or(640);
  config.decoderLayers = integerAt(json, "decoder_layers").value_or(2);
  // A default-constructed config supplies the fallbacks for the shapes and the dictionary, so they
  // are not written out a second time here.
  const NemotronMultilingualStreamingConfig defaults;
  config.cacheChannelShape =
      integersAt(json, "cache_channel_shape").value_or(defaults.cacheChannelShape);
  config.cacheTimeShape = integersAt(json, "cache_time_shape").value_or(defaults.cacheTimeShape);
  config.numPrompts = integerAt(json, "num_prompts").value_or(128);
  config.defaultPromptId = integerAt(json, "default_prompt_id").value_or(101);
  config.promptDictionary =
      integerObjectAt(json, "prompt_dictionary").value_or(defaults.promptDictionary);
  // Without a usable array the set keeps its default-constructed contents; repeated ids in the
  // file collapse into one.
  if (const auto ids = integersAt(json, "lang_tag_token_ids")) {
    config.langTagTokenIds = std::set<std::int64_t>(ids->begin(), ids->end());
  }
  config.validate();
  return config;
}

void NemotronMultilingualStreamingConfig::validate() const {
  requireSize("sample_rate", sampleRate);
  requireSize("mel_features", melFeatures);
  requireSize("chunk_mel_frames", chunkMelFrames, kMaxFrames);
  requireSize("chunk_ms", chunkMs);
  requireSize("total_mel_frames", totalMelFrames, kMaxFrames);
  requireSize("vocab_size", vocabSize);
  requireSize("encoder_dim", encoderDim);
  requireSize("decoder_hidden", decoderHidden);
  requireSize("decoder_layers", decoderLayers);
  // Zero is allowed, but the cache must be smaller than the whole input: with 121 total frames,
  // 120 passes and 121 does not.
  if (preEncodeCache < 0 || preEncodeCache >= totalMelFrames) {
    invalid("pre_encode_cache", "must be at least 0 and below \"total_mel_frames\" (" +
                                    std::to_string(totalMelFrames) + "), not " +
                                    std::to_string(preEncodeCache));
  }
  // The size checks above must come first: they bound the factors, so neither this product nor the
  // decoder one below can overflow before it is compared.
  if (melFeatures * totalMelFrames > kMaxElements) {
    invalid("total_mel_frames",
            "makes a mel input larger than " + std::to_string(kMaxElements) + " values");
  }
  if (decoderLayers * decoderHidden > kMaxElements) {
    invalid("decoder_layers",
            "makes a decoder state larger than " + std::to_string(kMaxElements) + " values");
  }
  requireShape("cache_channel_shape", cacheChannelShape);
  requireShape("cache_time_shape", cacheTimeShape);
  requireRange("blank_idx", blankIdx, 0, kInt32Max, "a 32-bit token id");
  // Prompt ids need only fit in 32 bits and may be negative, whereas token ids, the blank and the
  // language tags, start at 0.
  requireRange("default_prompt_id", defaultPromptId, kInt32Min, kInt32Max, "a 32-bit integer");
  for (const auto& [language, id] : promptDictionary) {
    // The message names the language whose id failed. The temporary string behind c_str() lives
    // until the call ends, which is long enough because requireRange() does not keep the pointer.
    requireRange("prompt_dictionary", id, kInt32Min, kInt32Max,
                 ("a 32-bit integer for \"" + language + "\"").c_str());
  }
  for (const auto id : langTagTokenIds) {
    requireRange("lang_tag_token_ids", id, 0, kInt32Max, "32-bit token ids");
  }
}

// Shows the prompt dictionary only as an entry count, so two configs with different prompt ids can
// produce the same text.
std::string NemotronMultilingualStreamingConfig::description() const {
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
         " cacheTimeShape=" + list(cacheTimeShape) + " numPrompts=" + std::to_string(numPrompts) +
         " defaultPromptId=" + std::to_string(defaultPromptId) +
         " promptDictionary=" + std::to_string(promptDictionary.size()) + " entries" +
         " langTagTokenIds=" + list(langTagTokenIds);
}

}  // namespace drovan
