/*
 * Scores a set of text options against a context with a Core ML model and picks the best one. A
 * model is loaded from the hub or from a local path, and its inputs and outputs are checked once
 * at construction, so scoring can rely on fixed shapes. Each scoring call encodes the texts as
 * padded byte ids, runs the prediction, checks the raw outputs and recomputes the probabilities
 * over the real options alone. A mutex lets one scoring call at a time through on each manager.
 */
#include "ASR/ZorinForms/ZorinFormsManager.h"

#include <algorithm>
#include <cmath>

#include "ASR/ZorinForms/ZorinFormsError.h"
#include "ASR/ZorinForms/ZorinFormsPackage.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/Task.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

bool matches(const coreml::MLFeatureDescription* feature, MLMultiArrayDataType type,
             const Shape& shape) {
  // A null feature or one without an array constraint counts as a mismatch, so the result of
  // find() can be passed straight in and a missing name is reported like a wrong shape.
  return feature && feature->multiArrayConstraint &&
         feature->multiArrayConstraint->dataType == type &&
         feature->multiArrayConstraint->shape == shape;
}

const coreml::MLFeatureDescription* find(
    const std::map<std::string, coreml::MLFeatureDescription>& features, const std::string& name) {
  const auto it = features.find(name);
  return it == features.end() ? nullptr : &it->second;
}

std::vector<float> readOutput(const coreml::MLFeatureProvider& outputs, const std::string& name) {
  const auto array = ml::arrayFeature(outputs, name);
  // The description was checked at construction, but the array a prediction actually returns is
  // checked again before its values are read as floats.
  if (!array || array->dataType() != MLMultiArrayDataType::float32 ||
      array->shape() != Shape{1, ZorinFormsManager::maximumOptions}) {
    throw ZorinFormsError::invalidOutput(name + " must be float32 [1, 32]");
  }
  return array->toFloats();
}

}  // namespace

void ZorinFormsManager::validateModelDescription(const coreml::MLModelDescription& description) {
  const std::map<std::string, Shape> inputs = {{"context_ids", {1, contextByteLimit}},
                                               {"option_ids", {1, maximumOptions, optionByteLimit}},
                                               {"option_mask", {1, maximumOptions}}};
  // Equal counts plus the presence of each expected name mean that the two sets of names are
  // identical, so a model with an additional input is refused.
  if (description.inputDescriptionsByName.size() != inputs.size() ||
      !std::all_of(inputs.begin(), inputs.end(), [&](const auto& input) {
        return description.inputDescriptionsByName.count(input.first) == 1;
      })) {
    throw ZorinFormsError::invalidModel("Unexpected input names");
  }
  for (const auto& [name, shape] : inputs) {
    if (!matches(find(description.inputDescriptionsByName, name), MLMultiArrayDataType::int32,
                 shape)) {
      throw ZorinFormsError::invalidModel("Unexpected shape or type for " + name);
    }
  }
  // Outputs are looked up by name without comparing the count, so a model may have further
  // outputs; these two must exist with one float for each option slot.
  for (const std::string name : {"logits", "probabilities"}) {
    if (!matches(find(description.outputDescriptionsByName, name), MLMultiArrayDataType::float32,
                 {1, maximumOptions})) {
      throw ZorinFormsError::invalidModel("Unexpected shape or type for " + name);
    }
  }
}

ZorinFormsManager::ZorinFormsManager(std::shared_ptr<coreml::MLModel> model)
    : model_(std::move(model)) {
  // The null check has to come first, since the next line dereferences the model. Both loaders end
  // in this constructor, so a model from either route gets the same validation.
  if (!model_) throw ZorinFormsError::invalidModel("No model");
  validateModelDescription(model_->modelDescription());
}

std::unique_ptr<ZorinFormsManager> ZorinFormsManager::load(
    const std::optional<path>& cacheDirectory, coreml::MLComputeUnits computeUnits,
    const DownloadProgressHandler& progressHandler) {
  const path directory =
      cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const std::string name = ModelNames::ZorinForms::modelFile;
  auto models =
      ModelHub::loadModels(Repo::zorinForms, {name}, directory, computeUnits, std::nullopt,
                           DownloadConfig::defaultConfig(), progressHandler);
  const auto it = models.find(name);
  // A missing entry and a null model are treated alike, and the error names the file that was
  // expected.
  if (it == models.end() || !it->second) {
    throw ZorinFormsError::invalidModel("Downloaded model is missing " + name);
  }
  return std::make_unique<ZorinFormsManager>(it->second);
}

std::unique_ptr<ZorinFormsManager> ZorinFormsManager::loadFrom(
    const path& from, coreml::MLComputeUnits computeUnits) {
  const std::string text = from.string();
  // Text containing "://" is taken for a URL and refused, and so is an empty path, before the
  // extension decides how to load.
  if (text.empty() || text.find("://") != std::string::npos) {
    throw ZorinFormsError::invalidModel("A local file URL is required");
  }
  const std::string extension = from.extension().string();
  std::shared_ptr<coreml::MLModel> model;
  if (extension == ".mlmodelc") {
    model = ModelLoading::load(from, ModelLoading::configuration(computeUnits));
  } else if (extension == ".mlpackage") {
    // A package is prepared and compiled before it can be loaded, while a .mlmodelc is loaded as
    // it stands. The prepared package is needed only for compiling, so it is cleaned up on success
    // and on failure alike, and the original exception is rethrown.
    const auto package = ZorinFormsPackage::preparing(from);
    path compiled;
    try {
      compiled = ModelLoading::compile(package.url);
    } catch (...) {
      package.cleanup();
      throw;
    }
    package.cleanup();
    model = ModelLoading::load(compiled, ModelLoading::configuration(computeUnits));
  } else {
    throw ZorinFormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
  }
  return std::make_unique<ZorinFormsManager>(std::move(model));
}

ZorinFormsManager::EncodedInputs ZorinFormsManager::encodeInputs(
    const std::string& context, const std::vector<std::string>& options) {
  // Checks run from the context to the option count and then to the options in turn, so the first
  // problem found is the one reported. With an empty context and a single option, the error is
  // about the context.
  if (context.empty()) throw ZorinFormsError::emptyContext();
  if (options.size() < 2 || options.size() > static_cast<std::size_t>(maximumOptions)) {
    throw ZorinFormsError::invalidOptionCount(static_cast<long>(options.size()));
  }
  EncodedInputs encoded;
  auto shifted = [](char byte) {
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed. Adding 1
    // maps the bytes to 1 through 256, so "A" (65) becomes 66 and no real byte is encoded as 0.
    return static_cast<std::int32_t>(static_cast<unsigned char>(byte)) + 1;
  };
  // Limits count bytes, not characters. Longer text is cut rather than refused, and the cut is
  // recorded so that the caller can be told.
  encoded.contextTruncated = context.size() > static_cast<std::size_t>(contextByteLimit);
  const auto contextBytes = std::min<std::size_t>(context.size(), contextByteLimit);
  for (std::size_t i = 0; i < contextBytes; ++i) encoded.contextIds[i] = shifted(context[i]);
  for (std::size_t o = 0; o < options.size(); ++o) {
    const auto& option = options[o];
    if (option.empty()) throw ZorinFormsError::emptyOption(static_cast<long>(o));
    if (option.size() > static_cast<std::size_t>(optionByteLimit)) {
      encoded.truncatedOptionIndices.push_back(static_cast<int>(o));
    }
    const auto bytes = std::min<std::size_t>(option.size(), optionByteLimit);
    for (std::size_t i = 0; i < bytes; ++i) {
      // Options lie one after another in a flat array, each in a row of optionByteLimit ids, so
      // option 2 starts at 2 * optionByteLimit. This matches the [1, options, bytes] shape that
      // score() copies it into.
      encoded.optionIds[o * optionByteLimit + i] = shifted(option[i]);
    }
    // The mask is set just for options that were supplied, which marks the remaining slots as
    // padding.
    encoded.optionMask[o] = 1;
  }
  return encoded;
}

ZorinFormsManager::Interpretation ZorinFormsManager::interpretOutputs(
    const std::vector<float>& logits, const std::vector<float>& probabilities,
    std::size_t optionCount) {
  const auto all = static_cast<std::size_t>(maximumOptions);
  // Both vectors must cover every slot, padding included; `optionCount` then says how many of the
  // leading slots are real.
  if (optionCount < 2 || optionCount > all || logits.size() != all || probabilities.size() != all) {
    throw ZorinFormsError::invalidOutput("Unexpected output size");
  }
  auto finite = [](float v) { return std::isfinite(v); };
  // Padded slots are tested too, so an infinite logit there is refused. A NaN among the real
  // logits would otherwise spoil the maximum and the sum below.
  if (!std::all_of(logits.begin(), logits.end(), finite) ||
      !std::all_of(probabilities.begin(), probabilities.end(), finite)) {
    throw ZorinFormsError::invalidOutput("Model outputs contain a nonfinite value");
  }
  if (!std::all_of(probabilities.begin(), probabilities.end(),
                   [](float p) { return p >= 0.0f && p <= 1.0f; })) {
    throw ZorinFormsError::invalidOutput("Probabilities must be between zero and one");
  }
  // With 3 options, slots 3 and up must be exactly zero; anything else means the model gave weight
  // to options that do not exist.
  for (std::size_t i = optionCount; i < all; ++i) {
    if (probabilities[i] != 0.0f) {
      throw ZorinFormsError::invalidOutput("Padded options received probability mass");
    }
  }
  Interpretation result;
  result.logits.assign(logits.begin(), logits.begin() + static_cast<long>(optionCount));
  result.rawProbabilities.assign(probabilities.begin(),
                                 probabilities.begin() + static_cast<long>(optionCount));
  // Subtracting the largest logit makes the biggest exponent 0, so exp() cannot overflow and the
  // sum is at least 1. Logits {2, 1} give e = {1, 0.368} and a sum of 1.368, hence probabilities
  // of about 0.731 and 0.269.
  const double m = *std::max_element(result.logits.begin(), result.logits.end());
  std::vector<double> e(optionCount);
  double sum = 0;
  for (std::size_t i = 0; i < optionCount; ++i) {
    e[i] = std::exp(static_cast<double>(result.logits[i]) - m);
    sum += e[i];
  }
  result.probabilities.resize(optionCount);
  for (std::size_t i = 0; i < optionCount; ++i) {
    result.probabilities[i] = static_cast<float>(e[i] / sum);
  }
  // max_element returns the first of equal values, so a tie goes to the option listed earlier. The
  // choice follows the recomputed probabilities, while the model's own are only passed along as
  // rawProbabilities.
  result.selectedIndex =
      static_cast<int>(std::max_element(result.probabilities.begin(), result.probabilities.end()) -
                       result.probabilities.begin());
  return result;
}

ZorinFormsResult ZorinFormsManager::score(const std::string& context,
                                          const std::vector<std::string>& options) {
  // Held until the method returns or throws, so concurrent calls on one manager run one after
  // another, prediction included.
  std::lock_guard lock(mutex_);
  // Cancellation is looked at once the lock is held, after any wait for another call and before
  // the costly work; this method does not look again later.
  dispatch::Task::checkCancellation();
  // Encoding validates the input, so a bad context or option list throws before any array is
  // created or the model runs.
  const auto encoded = encodeInputs(context, options);
  auto contextIds = MLMultiArray::make({1, contextByteLimit}, MLMultiArrayDataType::int32);
  contextIds->copyFromInt32(encoded.contextIds.data());
  auto optionIds =
      MLMultiArray::make({1, maximumOptions, optionByteLimit}, MLMultiArrayDataType::int32);
  optionIds->copyFromInt32(encoded.optionIds.data());
  auto optionMask = MLMultiArray::make({1, maximumOptions}, MLMultiArrayDataType::int32);
  optionMask->copyFromInt32(encoded.optionMask.data());
  const auto outputs = model_->prediction(
      coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
          {"context_ids", contextIds}, {"option_ids", optionIds}, {"option_mask", optionMask}}));
  const auto logits = readOutput(*outputs, "logits");
  const auto probabilities = readOutput(*outputs, "probabilities");
  // The number of options supplied is passed, not the slot count, so padding is left out of the
  // result. encodeInputs has already confirmed that it lies in range.
  auto interpreted = interpretOutputs(logits, probabilities, options.size());
  ZorinFormsResult result;
  result.selectedIndex = interpreted.selectedIndex;
  // The index is below the number of options, because interpretOutputs searched only that many
  // entries. The text returned is the caller's full option, even when its encoding was cut.
  result.selectedOption = options[static_cast<std::size_t>(interpreted.selectedIndex)];
  result.probabilities = std::move(interpreted.probabilities);
  result.rawProbabilities = std::move(interpreted.rawProbabilities);
  result.logits = std::move(interpreted.logits);
  result.contextWasTruncated = encoded.contextTruncated;
  result.truncatedOptionIndices = encoded.truncatedOptionIndices;
  return result;
}

}  // namespace drovan
