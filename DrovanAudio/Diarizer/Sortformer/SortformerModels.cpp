/*
 * Builds a ready-to-run streaming speaker model from a local path or from the model hub, then
 * feeds it one chunk at a time. Both loaders settle the compute units, time the work and finish in
 * the constructor, which sizes the input buffers from the configuration. runMainModel overwrites
 * those buffers, predicts, and turns the output arrays into plain vectors. The buffers are shared
 * state, so calls must not overlap, and the configuration given at load fixes how much input one
 * call can carry. The metadata reader only reports the geometry stored in the model; comparing it
 * with the configuration is left to the caller.
 */
#include "Diarizer/Sortformer/SortformerModels.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "host/HostInfo.h"

namespace drovan {
namespace fs = std::filesystem;
namespace {

// A function-local static is built on first use, so logging does not depend on the initialisation
// order of globals in other translation units.
const AppLogger& logger() {
  static const AppLogger instance("SortformerModels");
  return instance;
}

// The steady clock keeps the measured durations unaffected by changes to the system time.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Renders a fixed number of decimals, so fixed(6.0, 1) gives "6.0"; snprintf cuts text that would
// not fit the buffer instead of writing past it.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string variantName(SortformerConfig::Variant variant) {
  using V = SortformerConfig::Variant;
  switch (variant) {
    case V::fastV2:
      return "fastV2";
    case V::fastV2_1:
      return "fastV2_1";
    case V::balancedV2:
      return "balancedV2";
    case V::balancedV2_1:
      return "balancedV2_1";
    case V::highContextV2:
      return "highContextV2";
    case V::highContextV2_1:
      return "highContextV2_1";
    // The last variant leaves the switch and shares the final return, which gives the function a
    // result for any value the cases do not name.
    case V::efficientV2_1:
      break;
  }
  return "efficientV2_1";
}

// Rejects a value the 32-bit input cannot hold instead of letting the cast wrap it: 2147483647
// passes, 2147483648 throws. Only the integer range is checked here, so a negative length or one
// beyond the buffer's frame count goes through.
std::int32_t checkedLength(std::int64_t value, const char* what) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw SortformerError::invalidState(std::string(what) + " of " + std::to_string(value) +
                                        " does not fit the model's 32-bit length input");
  }
  return static_cast<std::int32_t>(value);
}

void storeLength(coreml::MLMultiArray& array, std::int64_t value, const char* what) {
  const std::int32_t length = checkedLength(value, what);
  array.copyFromInt32(&length);
}

// The named output when it is an array of the given type.
std::shared_ptr<coreml::MLMultiArray> typedOutput(const coreml::MLFeatureProvider& outputs,
                                                  const std::string& name,
                                                  coreml::MLMultiArrayDataType type) {
  // An array of another element type is treated like a missing one, which lets callers chain
  // fallbacks by testing for null.
  auto array = ml::arrayFeature(outputs, name);
  return array && array->dataType() == type ? array : nullptr;
}

// The host's releases before the one that reads float16 embeddings directly.
bool readsFloat16Embeddings() {
  return host::HostInfo::operatingSystemVersion().majorVersion >= 15;
}

}  // namespace

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  // One optional sign; from_chars takes a minus but not a plus.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  // Requires a digit right after the optional minus, so "", "+", "-" and " 7" all give no value.
  const std::size_t digitsAt = !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() <= digitsAt || text[digitsAt] < '0' || text[digitsAt] > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the error code catches values outside 64 bits, while the end pointer
  // catches trailing characters, as in "12a", where from_chars itself succeeds with 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

SortformerModels::SortformerModels(const SortformerConfig& config,
                                   std::shared_ptr<coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  using Type = coreml::MLMultiArrayDataType;
  // The buffer shapes come from the configuration and not from the model, so the configuration
  // must describe the same geometry the model was exported with. Each buffer has a leading batch
  // dimension of 1.
  chunkArray_ = memoryOptimizer_->createAlignedArray(
      {1, config.chunkMelFrames(), config.melFeatures}, Type::float32);
  fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, config.preEncoderDims},
                                                    Type::float32);
  spkcacheArray_ = memoryOptimizer_->createAlignedArray(
      {1, config.spkcacheLen, config.preEncoderDims}, Type::float32);
  chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, Type::int32);
  fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, Type::int32);
  spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, Type::int32);
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(
    std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
    std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength) const {
  // The method is const, yet it writes into buffers reached through shared pointers, so a second
  // call on this object or on a copy of it would overwrite these inputs. Zero-padding matters
  // because the buffers still hold the previous call's values.
  memoryOptimizer_->optimizedCopy(chunk, *chunkArray_, 0, true);
  memoryOptimizer_->optimizedCopy(fifo, *fifoArray_, 0, true);
  memoryOptimizer_->optimizedCopy(spkcache, *spkcacheArray_, 0, true);
  // The lengths tell the model how many frames of each padded buffer are real. They are stored
  // before the prediction, so a length that does not fit 32 bits stops the call before the model
  // runs.
  storeLength(*chunkLengthArray_, chunkLength, "a chunk length");
  storeLength(*fifoLengthArray_, fifoLength, "a FIFO length");
  storeLength(*spkcacheLengthArray_, spkcacheLength, "a speaker-cache length");

  const coreml::MLDictionaryFeatureProvider inputs(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"chunk", chunkArray_},
          {"chunk_lengths", chunkLengthArray_},
          {"spkcache", spkcacheArray_},
          {"spkcache_lengths", spkcacheLengthArray_},
          {"fifo", fifoArray_},
          {"fifo_lengths", fifoLengthArray_}});
  const auto outputs = mainModel_->prediction(inputs);
  using Type = coreml::MLMultiArrayDataType;

  MainModelOutput result;
  auto predictions = typedOutput(*outputs, "speaker_preds_out", Type::float32);
  // The name with the "_out" suffix is preferred; the plain name is tried when the first is absent
  // or is not float32.
  if (!predictions) predictions = typedOutput(*outputs, "speaker_preds", Type::float32);
  if (!predictions)
    throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
  result.predictions = predictions->toFloats();

  auto lengths = typedOutput(*outputs, "chunk_pre_encoder_lengths_out", Type::int32);
  // An array without elements counts as missing too, because element 0 is read below.
  if (!lengths || lengths->count() < 1) {
    lengths = typedOutput(*outputs, "chunk_pre_encoder_lengths", Type::int32);
  }
  if (!lengths || lengths->count() < 1) {
    throw SortformerError::inferenceFailed(
        "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  }
  result.chunkLength = static_cast<std::int64_t>(lengths->number(0));

  auto embeddings = typedOutput(*outputs, "chunk_pre_encoder_embs_out", Type::float32);
  if (!embeddings) embeddings = typedOutput(*outputs, "chunk_pre_encoder_embs", Type::float32);
  // Half-precision embeddings are the last resort, accepted only under the suffixed name and on
  // hosts that pass the version check. Elsewhere such a model ends in the missing-output error.
  if (!embeddings && readsFloat16Embeddings()) {
    embeddings = typedOutput(*outputs, "chunk_pre_encoder_embs_out", Type::float16);
  }
  if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  result.chunkEmbeddings = embeddings->toFloats();
  return result;
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  const auto& metadata = mainModel_->modelDescription().creatorDefinedMetadata;
  // A missing key and a value that is not a whole number both become nullopt, so the single test
  // below covers both.
  const auto value = [&metadata](const char* key) -> std::optional<std::int64_t> {
    const auto found = metadata.find(key);
    if (found == metadata.end()) return std::nullopt;
    return parseDecimalInteger(found->second);
  };
  const auto chunkLen = value("chunk_len");
  const auto left = value("chunk_left_context");
  const auto right = value("chunk_right_context");
  const auto fifo = value("fifo_len");
  const auto cache = value("spkcache_len");
  if (!chunkLen || !left || !right || !fifo || !cache) return std::nullopt;
  return EmbeddedConfig{*chunkLen, *left, *right, *fifo, *cache};
}

coreml::MLComputeUnits SortformerModels::recommendedComputeUnits(
    const SortformerConfig& config, std::optional<std::uint64_t> physicalMemoryBytes) {
  using V = SortformerConfig::Variant;
  // A configuration without a variant is not high-context, so it gets all units below. The variant
  // can be dereferenced in the warning because reaching it requires highContext to be true.
  const bool highContext = config.modelVariant && (*config.modelVariant == V::highContextV2 ||
                                                   *config.modelVariant == V::highContextV2_1);
  if (!highContext || config.precision != SortformerConfig::ModelPrecision::fp16) {
    return coreml::MLComputeUnits::all;
  }
  // The division by 2^30 gives GiB, and the limit itself passes: 8589934592 bytes give 8.0 and all
  // units, while 6442450944 bytes give 6.0 and cpuOnly for an fp16 high-context variant.
  const double gib =
      double(physicalMemoryBytes.value_or(host::HostInfo::physicalMemory())) / 1073741824.0;
  if (gib >= 8.0) return coreml::MLComputeUnits::all;
  logger().warning("Loading large fp16 " + variantName(*config.modelVariant) + " head on a " +
                   fixed(gib, 1) +
                   "GB device with .cpuOnly to avoid the multi-minute ANE compile hang. Use "
                   "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, "
                   "or pass computeUnits explicitly to override.");
  return coreml::MLComputeUnits::cpuOnly;
}

std::shared_ptr<coreml::MLModelConfiguration> SortformerModels::defaultConfiguration() {
  // Only the presence of the variable counts, so setting CI to "0" or "false" also selects
  // cpuAndNeuralEngine.
  return MLModelConfigurationUtils::defaultConfiguration(
      std::getenv("CI") ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::all);
}

SortformerModels SortformerModels::load(const SortformerConfig& config,
                                        const fs::path& mainModelPath,
                                        std::optional<coreml::MLComputeUnits> computeUnits) {
  logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
  // The clock starts before compilation, so the duration kept in the object covers both compiling
  // and loading.
  const auto start = std::chrono::steady_clock::now();
  logger().info("Compiling main model...");
  auto configuration =
      ModelLoading::configuration(computeUnits.value_or(recommendedComputeUnits(config)));
  // The compiled copy is private to this load: removed once the model is in memory.
  auto model = ModelLoading::compileAndLoad(mainModelPath, configuration);
  logger().info("Loaded main Sortformer model (computeUnits=" +
                std::to_string(static_cast<long>(configuration->computeUnits)) + ")");
  const double elapsed = secondsSince(start);
  logger().info("Models loaded in " + fixed(elapsed, 2) + "s");
  return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(
    const SortformerConfig& config, const std::optional<fs::path>& cacheDirectory,
    std::optional<coreml::MLComputeUnits> computeUnits,
    const DownloadProgressHandler& progressHandler) {
  logger().info("Loading Sortformer models from HuggingFace...");
  const auto start = std::chrono::steady_clock::now();
  const fs::path directory =
      cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  // The variant must be checked before the bundle name is built, because the name is derived from
  // it together with the precision.
  if (!config.modelVariant) {
    throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  }
  // The bundle's path doubles as the variant: it is what the cache check looks for.
  const std::string name = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
  logger().info("Downloading Sortformer models from HuggingFace from bundle: " + name + "...");
  // Units passed by the caller take precedence over the recommendation for this configuration and
  // machine.
  const auto units = computeUnits.value_or(recommendedComputeUnits(config));
  auto models = ModelHub::loadModels(Repo::sortformer, {name}, directory, units, name,
                                     DownloadConfig::defaultConfig(), progressHandler);
  const auto found = models.find(name);
  // A null entry under the right name is handled like an absent one, so the constructor does not
  // receive a null model from here.
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  }
  // Here the stored duration spans the whole hub call, including any download it made, so it is
  // not comparable with the figure from a local load.
  const double elapsed = secondsSince(start);
  logger().info("Sortformer models loaded from HuggingFace in " + fixed(elapsed, 2) + "s");
  return SortformerModels(config, found->second, elapsed);
}

}  // namespace drovan
