/*
 * Loads the encoder and decoder models and the vocabulary, and takes the decoder's cache length
 * from the input shapes the decoder itself declares. loadModels settles compute units and file
 * names first and looks for the decoder on disk before it spends time on the encoder. It then
 * reads the length from k_cache_0 and, for variants with a static mask, requires attention_mask to
 * agree. The vocabulary comes last, so a decoder that fails these checks throws before vocab.json
 * is read.
 */
#include <nlohmann/json.hpp>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Cohere/CoherePipeline.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/ModelLoading.h"
#include "foundation/FileManager.h"
#include "foundation/JsonReader.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger log("CoherePipeline");
  return log;
}

// The input's multi-array constraint, when it has one.
const coreml::MLMultiArrayConstraint* arrayConstraint(const coreml::MLModel& model,
                                                      const std::string& name) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto it = inputs.find(name);
  if (it == inputs.end() || it->second.type != coreml::MLFeatureType::multiArray ||
      !it->second.multiArrayConstraint) {
    // One null result covers a missing input, an input of another type and an array without a
    // constraint, so callers need a single test.
    return nullptr;
  }
  return &*it->second.multiArrayConstraint;
}

}  // namespace

std::string CoherePipeline::compiledFileName(DecoderVariant variant) {
  switch (variant) {
    case DecoderVariant::v2:
      return "cohere_decoder_cache_external_v2.mlmodelc";
    case DecoderVariant::v1:
      return "cohere_decoder_cache_external.mlmodelc";
    // v3 leaves the switch for the shared return below, so a value outside the three enumerators
    // also gets the v3 name. With no default label, a compiler can still warn when a new variant
    // is not handled.
    case DecoderVariant::v3:
      break;
  }
  return "cohere_decoder_cache_external_v3.mlmodelc";
}

// Decides whether loadModels compares the attention_mask length with the cache length; v1 decoders
// skip that check.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) noexcept {
  return variant != DecoderVariant::v1;
}

std::string_view CoherePipeline::variantName(DecoderVariant variant) noexcept {
  switch (variant) {
    case DecoderVariant::v2:
      return "v2";
    case DecoderVariant::v1:
      return "v1";
    case DecoderVariant::v3:
      break;
  }
  return "v3";
}

std::string CoherePipeline::describe(coreml::MLComputeUnits units) {
  switch (units) {
    case coreml::MLComputeUnits::cpuOnly:
      return "cpu-only";
    case coreml::MLComputeUnits::cpuAndGPU:
      return "cpu-gpu";
    case coreml::MLComputeUnits::all:
      return "all";
    case coreml::MLComputeUnits::cpuAndNeuralEngine:
      return "cpu-ane";
  }
  return "unknown";
}

// Gives the largest size the constraint allows on one axis, falling back to the declared shape
// when it names no usable limit. An index beyond the declared rank gives 0, which loadModels
// rejects as a cache length.
std::int64_t CoherePipeline::staticDimension(const coreml::MLMultiArrayConstraint& constraint,
                                             std::size_t index) {
  if (index >= constraint.shape.size()) return 0;
  const std::int64_t declared = constraint.shape[index];
  const auto& shapeConstraint = constraint.shapeConstraint;
  switch (shapeConstraint.type) {
    case coreml::MLMultiArrayShapeConstraintType::enumerated: {
      std::optional<std::int64_t> largest;
      for (const auto& shape : shapeConstraint.enumeratedShapes) {
        // The first size found seeds the maximum, and shapes too short to have this axis are
        // passed over. With sizes 108 and 256 on the axis the result is 256, even if the declared
        // shape says 108.
        if (index < shape.size()) largest = std::max(largest.value_or(shape[index]), shape[index]);
      }
      return largest.value_or(declared);
    }
    case coreml::MLMultiArrayShapeConstraintType::range: {
      if (index >= shapeConstraint.sizeRangeForDimension.size()) return declared;
      const auto& range = shapeConstraint.sizeRangeForDimension[index];
      // An unbounded range has no upper end to size a cache by.
      return range.upperBound < 0 ? declared : range.upperBound;
    }
    case coreml::MLMultiArrayShapeConstraintType::unspecified:
      break;
  }
  return declared;
}

// Expects one JSON object with token ids as keys and token texts as values. A value that is not a
// string rejects the whole file, while a key that parseTokenId cannot read is just left out.
CoherePipeline::Vocabulary CoherePipeline::parseVocabulary(const std::string& json) {
  const nlohmann::json document = foundation::JsonReader().read(json);
  const auto invalid = CohereAsrError::modelNotFound("Invalid vocab.json format");
  if (!document.is_object()) throw invalid;
  Vocabulary vocabulary;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) throw invalid;
    if (const auto id = Tokenizer::parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
  }
  return vocabulary;
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(
    const path& encoderDir, const path& decoderDir, const path& vocabDir,
    DecoderVariant decoderVariant, std::optional<coreml::MLComputeUnits> computeUnits,
    std::optional<coreml::MLComputeUnits> encoderComputeUnits,
    std::optional<coreml::MLComputeUnits> decoderComputeUnits) {
  // The setting for one model wins over the common one, which wins over the default. With only
  // encoderComputeUnits set to cpuOnly, the encoder runs on cpuOnly and the decoder on
  // cpuAndNeuralEngine.
  const auto base = computeUnits.value_or(coreml::MLComputeUnits::cpuAndNeuralEngine);
  const auto encoderUnits = encoderComputeUnits.value_or(base);
  const auto decoderUnits = decoderComputeUnits.value_or(base);
  const path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
  const path decoderPath = decoderDir / compiledFileName(decoderVariant);
  const std::string variant(variantName(decoderVariant));

  if (!std::filesystem::exists(decoderPath)) {
    throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                        " (variant: " + variant + ").");
  }
  logger().info("Loading encoder from " + encoderPath.string() + " (" + describe(encoderUnits) +
                ")");
  LoadedModels loaded;
  loaded.encoder = ModelLoading::load(encoderPath, ModelLoading::configuration(encoderUnits));
  logger().info("Loading decoder from " + decoderPath.string() + " (" + describe(decoderUnits) +
                ")");
  loaded.decoder = ModelLoading::load(decoderPath, ModelLoading::configuration(decoderUnits));

  // A decoder that takes its cache from the caller shows it as a rank-4 input. The rank test also
  // guarantees that axis 2, read next, exists.
  const auto* cache = arrayConstraint(*loaded.decoder, "k_cache_0");
  if (!cache || cache->shape.size() != 4) {
    throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                         " is not cache-external (missing rank-4 k_cache_0).");
  }
  // Axis 2 counts the cache slots. Taking the largest allowed size gives the cache its full
  // capacity when the model accepts several lengths.
  const std::int64_t length = staticDimension(*cache, 2);
  if (length < 1) {
    throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                         " declares an empty KV cache (k_cache_0 shape " +
                                         ml::shapeText(cache->shape) + ").");
  }
  if (usesStaticSelfMask(decoderVariant)) {
    const auto* mask = arrayConstraint(*loaded.decoder, "attention_mask");
    // The last mask axis has one position per cache slot, so a 108-slot cache needs a mask ending
    // in 108. The empty-shape test must come first, because size() - 1 would wrap around on an
    // empty shape.
    if (!mask || mask->shape.empty() || staticDimension(*mask, mask->shape.size() - 1) != length) {
      throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                           ": static attention_mask length does not match the " +
                                           std::to_string(length) + "-slot KV cache (variant " +
                                           variant + ").");
    }
  }
  loaded.cacheLength = length;
  loaded.cacheDataType = cache->dataType;
  loaded.decoderVariant = decoderVariant;
  // These are the units after the defaults were applied, not the optional arguments.
  loaded.encoderComputeUnits = encoderUnits;
  loaded.decoderComputeUnits = decoderUnits;
  logger().info("Decoder " + variant + ": " + std::to_string(length) + "-slot KV cache");

  loaded.vocabulary = parseVocabulary(foundation::FileManager::readFile(vocabDir / "vocab.json"));
  logger().info("Loaded vocabulary with " + std::to_string(loaded.vocabulary.size()) + " tokens");
  return loaded;
}

}  // namespace drovan
