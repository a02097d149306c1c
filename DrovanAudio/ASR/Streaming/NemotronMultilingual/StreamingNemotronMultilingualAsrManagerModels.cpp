// Per-model load settings of the multilingual manager: the compiled-model cache, compute-unit
// overrides, output backings and the warm-up.
#include <cstdlib>
#include <set>

#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadError.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

namespace fs = std::filesystem;
using foundation::FileManager;
using ArrayMap = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// Outputs the session keeps as state after a prediction; a backing would be overwritten by
// the next prediction while still in use.
const std::set<std::string>& stateOutputNames() {
  // outputBackingOptions skips these names. A model whose carried-over output has another name
  // needs it added here, or its state would sit in an array that gets reused.
  static const std::set<std::string> names = {
      "h_out", "c_out", "cache_channel_out", "cache_time_out", "cache_len_out", "mel_cache_out"};
  return names;
}

// Copies the compiler's output into a new hidden folder beside the package and renames that
// into place, so that the destination only ever holds a complete compiled model. Returns
// false when another lookup published the destination first (this copy is then discarded).
// Throws the file system's error when nothing could be published.
bool publishCompiledModel(const fs::path& compiled, const fs::path& destination) {
  // For "encoder.mlmodelc" the prefix is ".encoder.mlmodelc.partial-".
  std::string prefix(".");
  prefix.append(destination.filename().string()).append(".partial-");
  // Made in the destination's own parent folder, because a rename cannot move a folder to another
  // file system.
  const fs::path staging = FileManager::makeTemporaryDirectory(destination.parent_path(), prefix);
  try {
    fs::copy(compiled, staging, fs::copy_options::recursive);
    // Sets mode 0755 on the staging folder itself, whatever mode it was created with, so other
    // users can open the published model. The files inside keep the modes they were copied with.
    fs::permissions(staging,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    // The error-code form is used so that a failed rename can be told apart: if the destination
    // exists by then, another lookup won and its copy serves just as well.
    std::error_code renameError;
    fs::rename(staging, destination, renameError);
    if (!renameError) return true;
    FileManager::removeItemIfExists(staging);
    if (FileManager::itemExists(destination)) return false;
    throw fs::filesystem_error("Could not publish the compiled model", staging, destination,
                               renameError);
  } catch (...) {
    // Also reached from the throw above, when staging is already gone; remove_all does not treat a
    // missing path as an error.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
}

// Removes a compiler output that is no longer needed, and its folder once that is empty.
void discardCompilerOutput(const fs::path& compiled) {
  std::error_code ignored;
  fs::remove_all(compiled, ignored);
  fs::remove(compiled.parent_path(), ignored);  // only succeeds when empty
}

}  // namespace

// An existing compiled model is returned without comparing it with the package, so after replacing
// a .mlpackage the .mlmodelc beside it must be deleted to have it compiled again.
fs::path StreamingNemotronMultilingualAsrManager::compiledModelURL(const fs::path& folder,
                                                                   const std::string& compiledName,
                                                                   const std::string& packageName,
                                                                   const AppLogger& logger,
                                                                   const ModelCompiler& compiler) {
  const fs::path compiled = folder / compiledName;
  if (FileManager::itemExists(compiled)) return compiled;
  const fs::path package = folder / packageName;
  if (!FileManager::itemExists(package)) {
    throw ASRError::processingFailed("Could not find " + compiledName + " or " + packageName +
                                     " in " + folder.string());
  }
  logger.info("Compiling " + packageName + " to .mlmodelc (first run only)...");
  const fs::path temporary = compiler ? compiler(package) : ModelLoading::compile(package);
  // For a compiledName ending in .mlmodelc this is the same path as compiled, so the next lookup
  // finds it in the first test.
  const fs::path destination =
      folder / (fs::path(compiledName).replace_extension("").string() + ".mlmodelc");
  try {
    // The result is not needed: whether this call or another one published the model, it is now at
    // destination.
    publishCompiledModel(temporary, destination);
  } catch (const std::exception& error) {
    logger.warning("Could not cache compiled model next to .mlpackage (" + errorDescription(error) +
                   "); using temp path.");
    // The compiler's output must stay on disk here, because the caller loads the model from it.
    // The next lookup will compile again.
    return temporary;
  }
  discardCompilerOutput(temporary);
  return destination;
}

// Returns base when the variable is unset or not recognised, and a new configuration otherwise;
// base itself is not modified.
std::shared_ptr<coreml::MLModelConfiguration>
StreamingNemotronMultilingualAsrManager::computeUnitsOverride(
    const std::string& envKey, std::shared_ptr<coreml::MLModelConfiguration> base,
    const AppLogger& logger) {
  const auto raw = environmentValue(envKey);
  if (!raw) return base;
  // Makes the comparison independent of letter case, so "cpu_only" works like "CPU_ONLY".
  const std::string value = foundation::uppercased(*raw);
  using coreml::MLComputeUnits;
  std::optional<MLComputeUnits> units;
  if (value == "CPU" || value == "CPU_ONLY") units = MLComputeUnits::cpuOnly;
  if (value == "CPU_AND_NE") units = MLComputeUnits::cpuAndNeuralEngine;
  if (value == "CPU_AND_GPU") units = MLComputeUnits::cpuAndGPU;
  if (value == "ALL") units = MLComputeUnits::all;
  if (!units) {
    logger.warning("Unknown value for " + envKey + ": " + value + "; ignoring");
    return base;
  }
  // Only the compute units: nothing else of the base configuration is carried over.
  auto configuration = ModelLoading::configuration(*units);
  logger.info(envKey + "=" + value + " \u2192 MLComputeUnits." +
              std::to_string(static_cast<long>(*units)));
  return configuration;
}

// Allocates output arrays once so that predictions can write into them repeatedly. Null means
// there is nothing to back, either because the model is absent or because no output qualified, and
// callers then use plain options.
std::shared_ptr<coreml::MLPredictionOptions>
StreamingNemotronMultilingualAsrManager::outputBackingOptions(const coreml::MLModel* model) {
  if (!model) return nullptr;
  auto options = std::make_shared<coreml::MLPredictionOptions>();
  for (const auto& [name, description] : model->modelDescription().outputDescriptionsByName) {
    if (stateOutputNames().count(name) || !description.multiArrayConstraint) continue;
    const auto& constraint = *description.multiArrayConstraint;
    if (constraint.shape.empty()) continue;
    bool fixed = true;
    // An array can only be made ahead for a fully known shape: {1, 640, 1} qualifies, while a
    // dimension below 1 rules the output out.
    for (const auto dimension : constraint.shape) fixed = fixed && dimension >= 1;
    if (!fixed) continue;
    try {
      // The right side of an assignment is evaluated first since C++17, so a make that throws
      // leaves no empty entry under this name.
      options->outputBackings[name] =
          coreml::MLMultiArray::make(constraint.shape, constraint.dataType);
    } catch (const std::exception&) {
      // Left to the runtime's own allocation.
    }
  }
  return options->outputBackings.empty() ? nullptr : options;
}

// Runs the loaded models on placeholder input so that the first real chunk does not bear their
// start-up cost. Results are discarded, and no failure here fails the load.
void StreamingNemotronMultilingualAsrManager::warmUpModels() const {
  // The encoder and step inputs below take these arrays directly from state_, so the state has to
  // be set up before this call.
  if (!models_.encoder || !state_.cacheChannel || !state_.cacheTime || !state_.cacheLen ||
      !state_.hState || !state_.cState) {
    return;
  }
  using coreml::MLMultiArray;
  using coreml::MLMultiArrayDataType;
  const auto predict = [](const coreml::MLModel& model, const ArrayMap& inputs,
                          const coreml::MLPredictionOptions& options) {
    try {
      model.prediction(coreml::MLDictionaryFeatureProvider(inputs), options);
    } catch (const std::exception&) {
      // A warm-up only primes the models; a failing one is found by the first real chunk.
    }
  };
  // Options without output backings, used for the models below except the batched joint.
  const coreml::MLPredictionOptions fresh;
  try {
    auto mel = MLMultiArray::make({1, config_.melFeatures, config_.totalMelFrames},
                                  MLMultiArrayDataType::float32);
    auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    auto prompt = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    melLength->setNumber(0, static_cast<double>(config_.totalMelFrames));
    prompt->setNumber(0, currentPromptId_);
    predict(*models_.encoder,
            {{"mel", mel},
             {"mel_length", melLength},
             {"cache_channel", state_.cacheChannel},
             {"cache_time", state_.cacheTime},
             {"cache_len", state_.cacheLen},
             {"prompt_id", prompt}},
            fresh);
  } catch (const std::exception&) {
  }

  std::shared_ptr<MLMultiArray> token, tokenLength, encoderFrame;
  try {
    token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    tokenLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    encoderFrame = MLMultiArray::make({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
  } catch (const std::exception&) {
    // Without these arrays no step model can be run, so the warm-up ends early.
    return;
  }
  token->setNumber(0, static_cast<double>(config_.blankIdx));
  tokenLength->setNumber(0, 1);
  const ArrayMap stepInputs = {{"token", token},
                               {"token_length", tokenLength},
                               {"h_in", state_.hState},
                               {"c_in", state_.cState}};
  // Same preference as at load time. The loaders set at most one of the two, and with neither set
  // the bare decoder and joint are run instead.
  const auto fused = models_.decoderJointArgmax ? models_.decoderJointArgmax : models_.decoderJoint;
  if (fused) {
    ArrayMap inputs = stepInputs;
    inputs.emplace("encoder", encoderFrame);
    predict(*fused, inputs, fresh);
  } else if (models_.decoder && models_.joint) {
    predict(*models_.decoder, stepInputs, fresh);
    try {
      // Stands in for the decoder's output, so the joint can be run without reading the result of
      // the call before it.
      auto decoderStep = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
      predict(*models_.joint, {{"encoder", encoderFrame}, {"decoder", decoderStep}}, fresh);
    } catch (const std::exception&) {
    }
  }
  if (models_.jointNoEncProjBatched) {
    try {
      // Takes K from the loaded model, so the shape fits its input: K = 4 gives {1, 4, 640}.
      auto projected =
          MLMultiArray::make({1, jointNoEncProjBatchedK_, 640}, MLMultiArrayDataType::float32);
      auto decoderStep = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
      // Uses the prepared output backings when there are any, so this run takes the same options a
      // later one can use.
      predict(*models_.jointNoEncProjBatched,
              {{"encoder_proj", projected}, {"decoder", decoderStep}},
              options_.jointNoEncProjBatched ? *options_.jointNoEncProjBatched : fresh);
    } catch (const std::exception&) {
    }
  }
  logger_.info("Model warm-up complete");
}

}  // namespace drovan
