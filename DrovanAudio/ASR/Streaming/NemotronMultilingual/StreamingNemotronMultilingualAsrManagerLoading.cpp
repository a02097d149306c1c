// Loading a variant folder into one manager, the shared preload, and the variant download.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ASR/Streaming/NemotronMelExtractor.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"
#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"
#include "foundation/FileManager.h"
#include "foundation/JsonReader.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

namespace fs = std::filesystem;
using foundation::FileManager;

// Read and printed by logSmartSpeculativeStatus. An unset variable does not count as disabled;
// isExplicitlyDisabled defines the values that do.
const char* const kSmartSpeculativeVariable = "DROVANAUDIO_ENABLE_SMART_SPECULATIVE";

// Either form will do, because compiledModelURL takes the .mlmodelc when there is one and compiles
// the .mlpackage otherwise. Only existence is tested, so a damaged model still counts as present
// here and shows up when it is loaded.
bool hasModel(const fs::path& folder, const std::string& stem) {
  return FileManager::itemExists(folder / (stem + ".mlmodelc")) ||
         FileManager::itemExists(folder / (stem + ".mlpackage"));
}

// Ends without punctuation because loadModelsLocked appends the default prompt to it.
std::string configLine(const NemotronMultilingualStreamingConfig& config) {
  return "Loaded multilingual config: " + std::to_string(config.chunkMs) +
         "ms chunks, vocab=" + std::to_string(config.vocabSize) + ", " +
         std::to_string(config.numPrompts) + " prompts";
}

// Second dimension of the batched joint's "encoder_proj" input, when it declares one.
std::optional<std::int64_t> batchedJointK(const coreml::MLModel& model) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto found = inputs.find("encoder_proj");
  // An absent result makes both loaders keep the K of 8 that clearModelSet set.
  if (found == inputs.end() || !found->second.multiArrayConstraint) return std::nullopt;
  const auto& shape = found->second.multiArrayConstraint->shape;
  // K becomes an array dimension in warmUpModels, so a value below 1 is refused. A declared shape
  // of {1, 4, 640} gives 4.
  if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
  return shape[1];
}

// What a cached variant folder lacks to be loadable; empty when it is complete.
std::vector<std::string> missingVariantParts(const fs::path& folder) {
  // downloadVariant uses the result twice: a non-empty list triggers the download, and its entries
  // are the text of the warning.
  std::vector<std::string> missing;
  for (const char* file : {"metadata.json", "tokenizer.json"}) {
    if (!FileManager::isRegularFile(folder / file)) missing.emplace_back(file);
  }
  // The entry names the .mlmodelc form, but an encoder.mlpackage satisfies the test as well.
  if (!hasModel(folder, "encoder")) missing.emplace_back("encoder.mlmodelc");
  // One fused model is a full decode path by itself; without one, the bare decoder and joint are
  // needed together. A folder with decoder but neither joint nor a fused model is therefore
  // reported as lacking a decode path.
  const bool fused = hasModel(folder, "decoder_joint") ||
                     hasModel(folder, "decoder_joint_argmax") ||
                     hasModel(folder, "decoder_joint_noencproj");
  if (!fused && !(hasModel(folder, "decoder") && hasModel(folder, "joint"))) {
    missing.emplace_back("a decode path (decoder_joint or decoder + joint)");
  }
  return missing;
}

// Puts the separator before each part except the first: {"a", "b"} gives "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

}  // namespace

// --- Instance loading ------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
  // The whole load runs as one isolated call, as in loadFromShared. loadModelsLocked does not
  // enter isolated itself, so it has to be called from inside it.
  isolated([&] { loadModelsLocked(directory); });
}

// Drops what was built from the previous model set. It leaves modelDirectory_, config_, the last
// token, the prompt id and the mel extractors alone, so both loaders must set those themselves
// afterwards.
void StreamingNemotronMultilingualAsrManager::clearModelSet() {
  models_ = Models{};
  options_ = PredictionOptions{};
  stepBuffers_ = StepBuffers{};
  // This state was made by the old encoder's makeState and must not be used with another encoder.
  // Both loaders make a new one only for a stateful encoder, so without this reset the old one
  // would stay.
  state_.encoderState.reset();
  encProjBatchReusable_.reset();
  // Fallback K for a batched joint that declares no usable shape. Resetting it keeps the K of an
  // earlier model from shaping the arrays of the next one.
  jointNoEncProjBatchedK_ = 8;
  tokenizer_.reset();
}

// A null computeUnitsVariable means the model cannot be overridden and is loaded with
// mlConfiguration_.
std::shared_ptr<coreml::MLModel> StreamingNemotronMultilingualAsrManager::loadModelFile(
    const fs::path& directory, const std::string& stem, const char* computeUnitsVariable) {
  // Throws when the folder holds neither form. Optional models are therefore tested with hasModel
  // before they get here, while the encoder is not, so a folder without one ends the load with
  // that error.
  const auto url =
      compiledModelURL(directory, stem + ".mlmodelc", stem + ".mlpackage", logger_, compiler_);
  // An override applies to this one model; mlConfiguration_ stays as it is for the others.
  auto configuration = computeUnitsVariable
                           ? computeUnitsOverride(computeUnitsVariable, mlConfiguration_, logger_)
                           : mlConfiguration_;
  return ModelLoading::load(url, std::move(configuration));
}

// Fills the manager in dependency order: metadata, models, tokenizer, then the state and buffers
// sized from them. The old set is cleared first, so a load that throws does not bring the earlier
// models back.
void StreamingNemotronMultilingualAsrManager::loadModelsLocked(const fs::path& directory) {
  logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
  modelDirectory_ = directory;
  // Nothing of an earlier folder may survive: a kept fused model would decide the decode path
  // and run against this folder's encoder.
  clearModelSet();

  const fs::path metadata = directory / "metadata.json";
  if (!FileManager::itemExists(metadata)) {
    throw ASRError::processingFailed(
        "metadata.json not found at " + metadata.string() +
        ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
  }
  // Must come before everything below: the feature count, encoder dimension, blank id, default
  // prompt and language tag ids are all taken from this configuration.
  config_ = NemotronMultilingualStreamingConfig::read(metadata);
  // The last token and the prompt id are numbers that have a meaning only within one folder's
  // metadata, so values from an earlier folder cannot be kept.
  state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
  currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
  logger_.info(configLine(config_) + ", default=" + std::to_string(config_.defaultPromptId));

  // Both extractors get the feature count that also sizes the encoder's "mel" input, {1,
  // melFeatures, totalMelFrames}.
  melExtractor_ = std::make_unique<NemotronMelExtractor>(config_.melFeatures);
  prefetchMelExtractor_ = std::make_unique<NemotronMelExtractor>(config_.melFeatures);

  models_.encoder = loadModelFile(directory, "encoder", "DROVANAUDIO_ENCODER_CU");
  // State descriptions in the model are what mark an encoder as stateful. For any other encoder
  // encoderState stays empty, as clearModelSet left it.
  if (!models_.encoder->modelDescription().stateDescriptionsByName.empty()) {
    state_.encoderState = models_.encoder->makeState();
    logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
  }
  // The bare decoder and joint are loaded whenever they exist, even if a fused model is found
  // below, because the batched joint works together with them.
  if (hasModel(directory, "decoder")) {
    models_.decoder = loadModelFile(directory, "decoder", "DROVANAUDIO_DECODER_CU");
  }
  if (hasModel(directory, "joint")) {
    models_.joint = loadModelFile(directory, "joint", "DROVANAUDIO_JOINT_CU");
  }
  // The fused models are tried in a fixed order: decoder_joint_argmax, decoder_joint_noencproj,
  // decoder_joint. The first one found keeps the rest from loading, so a folder with all three
  // loads only decoder_joint_argmax.
  if (hasModel(directory, "decoder_joint_argmax")) {
    models_.decoderJointArgmax =
        loadModelFile(directory, "decoder_joint_argmax", "DROVANAUDIO_DECODERJOINT_CU");
    logger_.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
  }
  if (!models_.decoderJointArgmax && hasModel(directory, "decoder_joint_noencproj")) {
    models_.decoderJointNoEncProj = loadModelFile(directory, "decoder_joint_noencproj", nullptr);
    logger_.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
  }
  if (!models_.decoderJointArgmax && !models_.decoderJointNoEncProj &&
      hasModel(directory, "decoder_joint")) {
    models_.decoderJoint = loadModelFile(directory, "decoder_joint", nullptr);
    logger_.info("Loaded decoder_joint \u2014 using merged inner-loop path");
  }
  // Independent of the fused choice above: this model is loaded in addition to whichever decode
  // path was found.
  if (hasModel(directory, "joint_noencproj_batched")) {
    models_.jointNoEncProjBatched =
        loadModelFile(directory, "joint_noencproj_batched", "DROVANAUDIO_JOINT_BATCHED_CU");
    logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
    // The model's own input shape decides K, so a folder exported with another K needs no code
    // change. A shape of {1, 4, 640} replaces the default 8 with 4.
    if (const auto k = batchedJointK(*models_.jointNoEncProjBatched)) {
      jointNoEncProjBatchedK_ = *k;
      logger_.info("Smart-spec K = " + std::to_string(*k) +
                   " (from joint_noencproj_batched encoder_proj input shape)");
    }
  }
  // Comes after K is settled, since the status line prints it.
  logSmartSpeculativeStatus();

  tokenizer_ = std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json",
                                                                     config_.langTagTokenIds);
  // The order matters. The step buffers and output backings need the loaded models and config_,
  // and the warm-up comes last because it reads the cache arrays in state_ and the batched joint's
  // options; without those arrays it returns at once.
  resetStreamingState();
  createOptionsAndStepBuffers();
  rebuildVocabularyBias();
  warmUpModels();
  logger_.info("Nemotron multilingual models loaded successfully (" +
               std::to_string(config_.chunkMs) + "ms chunks).");
}

// Only reports and changes nothing. The explicit switch is tested first, so a disabled feature is
// logged as disabled even when its model is missing.
void StreamingNemotronMultilingualAsrManager::logSmartSpeculativeStatus() const {
  const auto value = environmentValue(kSmartSpeculativeVariable);
  if (isExplicitlyDisabled(value)) {
    // The value can be dereferenced because isExplicitlyDisabled returns false for an unset
    // variable.
    logger_.info(std::string("Smart-spec: explicitly disabled via ") + kSmartSpeculativeVariable +
                 "=" + *value);
  } else if (!models_.jointNoEncProjBatched) {
    const std::string line =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy "
        "inner loop";
    // A variable set to something other than a "no" is read as asking for the feature, so missing
    // assets deserve a warning. With the variable unset, the fallback is ordinary and logged as
    // information.
    if (value) {
      logger_.warning(line);
    } else {
      logger_.info(line);
    }
  } else {
    logger_.info("Smart-spec: enabled (default-on; assets present; K=" +
                 std::to_string(jointNoEncProjBatchedK_) + ")");
  }
}

// Needs models_ and config_ to be filled. A model that is not loaded yields null options, so each
// field here may be null and readers have to check it.
void StreamingNemotronMultilingualAsrManager::createOptionsAndStepBuffers() {
  options_.encoder = outputBackingOptions(models_.encoder.get());
  options_.decoder = outputBackingOptions(models_.decoder.get());
  options_.joint = outputBackingOptions(models_.joint.get());
  options_.decoderJoint = outputBackingOptions(models_.decoderJoint.get());
  options_.decoderJointArgmax = outputBackingOptions(models_.decoderJointArgmax.get());
  options_.decoderJointNoEncProj = outputBackingOptions(models_.decoderJointNoEncProj.get());
  options_.jointNoEncProjBatched = outputBackingOptions(models_.jointNoEncProjBatched.get());

  const auto make = [](const std::vector<std::int64_t>& shape,
                       coreml::MLMultiArrayDataType type) -> std::shared_ptr<coreml::MLMultiArray> {
    try {
      return coreml::MLMultiArray::make(shape, type);
    } catch (const std::exception&) {
      return nullptr;  // the decode steps then make their own
    }
  };
  using coreml::MLMultiArrayDataType;
  // One encoder frame with the feature dimension second. The projected frame below has it last,
  // matching the batched joint's {1, K, 640} input with K = 1.
  stepBuffers_.encoderStep = make({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
  stepBuffers_.encoderProjStep = make({1, 1, 640}, MLMultiArrayDataType::float32);
  stepBuffers_.tokenInput = make({1, 1}, MLMultiArrayDataType::int32);
  stepBuffers_.tokenLength = make({1}, MLMultiArrayDataType::int32);
  // A step passes a single token, so the length is written once here. The check covers an
  // allocation that failed in make.
  if (stepBuffers_.tokenLength) stepBuffers_.tokenLength->setNumber(0, 1);
}

// --- Shared preload --------------------------------------------------------------------------

void StreamingNemotronMultilingualAsrManager::loadFromShared(
    const SharedNemotronMultilingualModels& shared) {
  isolated([&] {
    // Checked before anything is cleared, so a refused set leaves the manager's earlier load in
    // place.
    if (!shared.encoder || !shared.tokenizer) {
      throw ASRError::processingFailed(
          "The shared multilingual model set has no encoder or "
          "tokenizer");
    }
    shared.config.validate();
    // Nothing of an earlier load survives, the folder whose fused model a custom vocabulary
    // would load on demand included.
    clearModelSet();
    modelDirectory_.reset();
    // The same default as in preloadShared, for a set that carries no configuration.
    mlConfiguration_ = shared.mlConfiguration ? shared.mlConfiguration
                                              : MLModelConfigurationUtils::defaultConfiguration(
                                                    coreml::MLComputeUnits::cpuAndNeuralEngine);
    config_ = shared.config;
    state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
    melExtractor_ = std::make_unique<NemotronMelExtractor>(config_.melFeatures);
    prefetchMelExtractor_ = std::make_unique<NemotronMelExtractor>(config_.melFeatures);
    // Positional: the values must follow the member order of Models. preloadShared gets these
    // models from one loader with one pointer type, so a swapped pair would still compile.
    models_ = Models{shared.encoder,
                     shared.decoder,
                     shared.joint,
                     shared.decoderJoint,
                     shared.decoderJointArgmax,
                     shared.decoderJointNoEncProj,
                     shared.jointNoEncProjBatched};
    // The tokenizer is const and held by shared pointer, so managers built from the same set use
    // one instance.
    tokenizer_ = shared.tokenizer;
    if (models_.jointNoEncProjBatched) {
      if (const auto k = batchedJointK(*models_.jointNoEncProjBatched))
        jointNoEncProjBatchedK_ = *k;
    }
    // The encoder is shared but its state is not: each manager makes its own, or two streams would
    // write into one cache. The flag comes from the set, so a set filled in by other means than
    // preloadShared must carry it too.
    if (shared.encoderIsStateful) state_.encoderState = models_.encoder->makeState();
    // The same order as in loadModelsLocked, but without a warm-up, so the first real prediction
    // meets models that have not been primed by this manager.
    resetStreamingState();
    createOptionsAndStepBuffers();
    rebuildVocabularyBias();
    logger_.info("Nemotron multilingual manager initialized from shared models (" +
                 std::to_string(config_.chunkMs) + "ms chunks).");
  });
}

// Touches no manager: it builds a set that loadFromShared can hand to several of them. Unlike
// loadModelsLocked it checks the combination of decode models and refuses a folder that has no
// complete path.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& folder, std::shared_ptr<coreml::MLModelConfiguration> configuration,
    const ModelCompiler& compiler) {
  const AppLogger logger("NemotronMultilingualStreaming");
  SharedNemotronMultilingualModels shared;
  // Kept in the result because loadFromShared takes it over as the manager's own configuration.
  shared.mlConfiguration = configuration ? std::move(configuration)
                                         : MLModelConfigurationUtils::defaultConfiguration(
                                               coreml::MLComputeUnits::cpuAndNeuralEngine);
  logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");

  const fs::path metadata = folder / "metadata.json";
  if (!FileManager::itemExists(metadata)) {
    throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
  }
  shared.config = NemotronMultilingualStreamingConfig::read(metadata);
  logger.info(configLine(shared.config));

  // Packages are compiled afresh every time and their compiled copy is not kept.
  const auto load = [&](const std::string& stem, bool optional,
                        const std::shared_ptr<coreml::MLModelConfiguration>& modelConfiguration)
      -> std::shared_ptr<coreml::MLModel> {
    // The compiled form wins when both exist. A stem with neither form returns null instead of
    // throwing, which leaves it to the code below to decide whether the model was required.
    const fs::path compiled = folder / (stem + ".mlmodelc");
    if (FileManager::itemExists(compiled)) {
      auto model = ModelLoading::load(compiled, modelConfiguration);
      if (optional) logger.info("Loaded shared " + stem + ".mlmodelc");
      return model;
    }
    const fs::path package = folder / (stem + ".mlpackage");
    if (!FileManager::itemExists(package)) return nullptr;
    // A compiler passed by the caller replaces the built-in compile step.
    const fs::path temporary = compiler ? compiler(package) : ModelLoading::compile(package);
    auto model = ModelLoading::load(temporary, modelConfiguration);
    // The compiled copy is removed only once the model is loaded from it. A failed removal is
    // ignored, since it must not fail a load that worked.
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    if (optional) logger.info("Compiled + loaded shared " + stem + ".mlpackage");
    return model;
  };

  // The false here only silences the "Loaded shared" line; it is the check below that makes the
  // encoder mandatory.
  shared.encoder = load("encoder", false, shared.mlConfiguration);
  if (!shared.encoder) {
    throw ASRError::processingFailed("Neither encoder.mlmodelc nor encoder.mlpackage found in " +
                                     folder.string());
  }
  // Only noted here. The state itself is made in loadFromShared, once for each manager.
  if (!shared.encoder->modelDescription().stateDescriptionsByName.empty()) {
    shared.encoderIsStateful = true;
    logger.info("Encoder has MLState \u2014 per-stream state will be allocated on consumer init");
  }
  shared.decoder = load("decoder", true, shared.mlConfiguration);
  shared.joint = load("joint", true, shared.mlConfiguration);
  // The assignments inside the conditions give the same priority as loadModelsLocked: a later
  // model is tried only when the earlier one is absent. A model that exists but fails to load
  // throws and does not lead to the next choice.
  if (!(shared.decoderJointArgmax = load("decoder_joint_argmax", true, shared.mlConfiguration))) {
    if (!(shared.decoderJointNoEncProj =
              load("decoder_joint_noencproj", true, shared.mlConfiguration))) {
      shared.decoderJoint = load("decoder_joint", true, shared.mlConfiguration);
    }
  }
  // The one model here whose compute units an environment variable can change; the others use the
  // set's configuration.
  shared.jointNoEncProjBatched =
      load("joint_noencproj_batched", true,
           computeUnitsOverride("DROVANAUDIO_JOINT_BATCHED_CU", shared.mlConfiguration, logger));

  const bool fused =
      shared.decoderJoint || shared.decoderJointArgmax || shared.decoderJointNoEncProj;
  const bool bare = shared.decoder && shared.joint;
  if (!fused && !bare) {
    throw ASRError::processingFailed("No decode path in " + folder.string() +
                                     ": provide a fused decoder_joint (B1/B3) or both bare "
                                     "decoder.mlmodelc + joint.mlmodelc.");
  }
  // The batched joint takes a decoder output as input, so a fused model cannot stand in for the
  // bare pair. For example, decoder_joint plus joint_noencproj_batched alone is refused here
  // although it passed the check above.
  if (shared.jointNoEncProjBatched && !bare) {
    throw ASRError::processingFailed(
        "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing "
        "\u2014 K=4 needs both. Either add them or remove the smart-spec asset.");
  }
  // With both bare models absent, the earlier check has already proved that a fused one was
  // loaded.
  if (!shared.jointNoEncProjBatched && !shared.decoder && !shared.joint) {
    logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
  }
  shared.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(
      folder / "tokenizer.json", shared.config.langTagTokenIds);
  logger.info("Shared models preload complete \u2014 ready for N consumers");
  return shared;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs,
    const std::optional<fs::path>& modelsRoot,
    std::shared_ptr<coreml::MLModelConfiguration> configuration,
    const DownloadProgressHandler& progressHandler) {
  // The progress handler covers the download only. A failure in either step goes to the caller,
  // and no compiler is passed on.
  const auto folder = downloadVariant(languageCode, chunkMs, modelsRoot, progressHandler);
  return preloadShared(folder, std::move(configuration));
}

// --- Variant download ------------------------------------------------------------------------

std::string StreamingNemotronMultilingualAsrManager::languageDirectory(
    std::string_view languageCode) {
  // Only the first two characters count, and only ASCII letters are lowered: "pt-BR" becomes "pt"
  // and gives "latin", "JA" gives "multilingual". An empty code matches no prefix and also gives
  // "multilingual".
  std::string lower(languageCode.substr(0, 2));
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
    if (lower == prefix) return "latin";
  }
  return "multilingual";
}

// Only "0", "false" and "no" in any letter case disable. An unset variable, an empty value or a
// word such as "off" does not.
bool StreamingNemotronMultilingualAsrManager::isExplicitlyDisabled(
    const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string lower = foundation::lowercased(*value);
  return lower == "0" || lower == "false" || lower == "no";
}

// Looks for "<blank>" stored under an id other than the metadata's blankIdx. With blankIdx 100,
// entries "100" and "7" that both hold "<blank>" give true, while "100" alone gives false.
bool StreamingNemotronMultilingualAsrManager::hasCorruptBlankEntry(const fs::path& tokenizerFile,
                                                                   const fs::path& metadataFile) {
  std::int64_t blankIdx = 0;
  nlohmann::json vocabulary;
  try {
    blankIdx = NemotronMultilingualStreamingConfig::read(metadataFile).blankIdx;
    vocabulary = foundation::JsonReader().readFile(tokenizerFile);
  } catch (const std::exception&) {
    // Unreadable files are not judged corrupt, so they do not start a repair; loading the folder
    // will report them.
    return false;
  }
  if (!vocabulary.is_object()) return false;
  bool corrupt = false;
  for (const auto& [key, value] : vocabulary.items()) {
    // One value that is not a string means a different layout, and the answer is false even if a
    // stray entry was already found. That is why the loop does not stop at the first hit.
    if (!value.is_string()) return false;
    if (value.get_ref<const std::string&>() != "<blank>") continue;
    // Keys that do not parse as a token id are passed over.
    const auto id = Tokenizer::parseTokenId(key);
    if (id && *id != blankIdx) corrupt = true;
  }
  return corrupt;
}

// Returns the variant's folder in one of three ways: cached and used as it is, downloaded because
// parts are missing, or cached with its tokenizer fetched again. Only the last case tolerates a
// failed download, because there a loadable copy already exists.
fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(
    const std::string& languageCode, std::int64_t chunkMs,
    const std::optional<fs::path>& modelsRoot, const DownloadProgressHandler& progressHandler) {
  const AppLogger logger("NemotronMultilingualStreaming");
  // The language "fr" with 560 gives "latin/560ms".
  const std::string subfolder =
      languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
  const fs::path root =
      modelsRoot ? *modelsRoot : MLModelConfigurationUtils::defaultModelsDirectory();
  const fs::path repoFolder = root / "nemotron-multilingual";
  const fs::path folder = repoFolder / subfolder;
  const auto fetch = [&] {
    // The download goes to repoFolder and not to folder, because the subfolder is passed
    // separately. The predicate matches .mlpackage paths, which are the ones left out.
    ModelHub::download(
        Repo::nemotronMultilingual, subfolder, repoFolder, DownloadConfig::defaultConfig(),
        progressHandler,
        [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
  };

  // A folder counts as cached only when it can load: an interrupted download leaves
  // "metadata.json" without the rest, and must heal on the next call.
  const auto missing = missingVariantParts(folder);
  if (!missing.empty()) {
    // A first download also has missing parts. Only a folder that already has its metadata is
    // worth a warning.
    if (FileManager::itemExists(folder / "metadata.json")) {
      logger.warning("Cached multilingual variant at " + folder.string() + " is incomplete (" +
                     joined(missing) + " missing); downloading it again");
    }
    logger.info("Downloading multilingual variant " + subfolder + " (.mlmodelc only)...");
    // Errors go to the caller here, as there is no complete copy to fall back on.
    fetch();
    return folder;
  }

  const fs::path tokenizer = folder / "tokenizer.json";
  if (!hasCorruptBlankEntry(tokenizer, folder / "metadata.json")) {
    logger.info("Using cached multilingual variant at " + folder.string());
    return folder;
  }
  logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                 " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
  const fs::path backup = folder / "tokenizer.json.corrupt";
  // Frees the backup name in case an earlier repair left a file there. An error is not reported at
  // this point.
  try {
    FileManager::removeItemIfExists(backup);
  } catch (const std::exception&) {
  }
  // Moved aside and not deleted, so that it can be put back if the download fails. A failure of
  // the move itself goes to the caller.
  FileManager::moveItem(tokenizer, backup);
  try {
    fetch();
  } catch (const std::exception& error) {
    // Runs before the cancellation test below, so that the folder has a tokenizer again even when
    // the call ends by throwing.
    try {
      // A tokenizer the failed fetch did bring is a verified fresh copy: keep that one.
      if (FileManager::itemExists(tokenizer)) {
        FileManager::removeItemIfExists(backup);
      } else {
        FileManager::moveItem(backup, tokenizer);
      }
    } catch (const std::exception&) {
    }
    // The inner handler is finished by now, so current_exception() and throw both refer to the
    // failed fetch. Cancellation must reach the caller; other failures fall back to the old
    // tokenizer, whose stray entry makes the next call try the repair again.
    if (RetryPolicy::isCancellation(std::current_exception())) throw;
    logger.warning("Could not re-download tokenizer.json (" + errorDescription(error) +
                   "); keeping the cached copy");
    return folder;
  }
  try {
    FileManager::removeItemIfExists(backup);
  } catch (const std::exception&) {
  }
  logger.info("Repaired tokenizer.json for " + subfolder);
  return folder;
}

}  // namespace drovan
