/*
 * Locates or downloads a model, pairs it with the geometry decoded from its own metadata, and runs
 * chunks through it. Loading from the hub resolves a cache path, fetches the model if that path is
 * absent and then goes through the same load as a local model. A prediction reads its inputs from
 * the LSEENDInput and leaves its results in that object's arrays, from which the rows after the
 * warm-up are copied out.
 */
#include "Diarizer/LSEEND/LSEENDModel.h"

#include <algorithm>
#include <utility>

#include "Diarizer/LSEEND/LSEENDError.h"
#include "Diarizer/LSEEND/LSEENDInput.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"

namespace drovan {
namespace fs = std::filesystem;
namespace {

const AppLogger& logger() {
  static const AppLogger shared("LS-EEND Model");
  return shared;
}

// The repository's sub-path, if it has one, goes in front of the file name. Lookup and download
// both use this result, so the model is sought where the download is asked to put it.
std::string relativePath(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize step) {
  const std::string file = ModelNames::LSEEND::fileName(variant, step);
  const auto subPath = ModelNames::LSEEND::repo(variant).subPath();
  return subPath ? *subPath + "/" + file : file;
}

}  // namespace

LSEENDModel::LSEENDModel(std::shared_ptr<coreml::MLModel> model, LSEENDMetadata metadata)
    : model_(std::move(model)), metadata_(std::move(metadata)) {}

std::shared_ptr<LSEENDModel> LSEENDModel::load(const fs::path& modelURL,
                                               coreml::MLComputeUnits computeUnits) {
  auto model = ModelLoading::load(modelURL, computeUnits);
  const auto& metadata = model->modelDescription().creatorDefinedMetadata;
  const auto config = metadata.find("config");
  if (config == metadata.end()) {
    throw LSEENDError::initializationFailed("No `config` found in model metadata");
  }
  // Decoding also validates, so a model with unusable geometry fails here at load time and not in
  // a later prediction.
  LSEENDMetadata decoded = LSEENDMetadata::fromJSON(config->second);
  return std::make_shared<LSEENDModel>(std::move(model), std::move(decoded));
}

fs::path LSEENDModel::modelPath(const fs::path& base, ModelNames::LSEEND::Variant variant,
                                ModelNames::LSEEND::StepSize stepSize) {
  return base / ModelNames::LSEEND::repo(variant).folderName() / relativePath(variant, stepSize);
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(
    ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
    const std::optional<fs::path>& cacheDirectory, coreml::MLComputeUnits computeUnits,
    const DownloadProgressHandler& progressHandler) {
  const fs::path base =
      cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  fs::create_directories(base);
  const Repo repo = ModelNames::LSEEND::repo(variant);
  const fs::path repoFolder = base / repo.folderName();
  const std::string relative = relativePath(variant, stepSize);
  const fs::path modelURL = repoFolder / relative;
  if (!fs::exists(modelURL)) {
    logger().info("Models not found in cache at " + modelURL.string() + "; downloading " +
                  relative + "\u2026");
    ModelHub::download(repo, relative, repoFolder, DownloadConfig::defaultConfig(),
                       progressHandler);
    // Checked again because a download that returns normally may still not have produced this
    // path; the error then names the expected location instead of surfacing as a load failure.
    if (!fs::exists(modelURL)) {
      throw LSEENDError::initializationFailed(
          "HF download completed but mlmodelc missing at " + modelURL.string() + ". " +
          "Expected HF path: " + ModelNames::LSEEND::fileName(variant, stepSize));
    }
  }
  return load(modelURL, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
  // Held until the rows are copied, not just during the prediction: the probabilities sit in the
  // input's own array, which the next prediction with that input overwrites.
  std::lock_guard<std::mutex> hold(lock_);
  model_->prediction(input, input.predictionOptions());

  const std::int64_t speakers = metadata_.maxSpeakers;
  // A negative warm-up counts as 0. With chunkSize 10, a warm-up of 9 leaves one row and 10 leaves
  // none; the empty return comes after the prediction, so the state has moved on.
  const std::int64_t warmup = std::max<std::int64_t>(0, input.warmupFrames());
  const std::int64_t rows = metadata_.chunkSize - warmup;
  if (rows < 1 || speakers < 1) return {};
  const coreml::MLMultiArray& probs = *input.outputProbs();
  const auto& strides = probs.strides();
  // Each row is copied as one run of floats, which needs neighbouring speakers to be adjacent in
  // memory. Padding between rows is fine.
  if (strides.empty() || strides.back() != 1) {
    throw LSEENDError::inferenceFailed(
        "Probs innermost stride must be 1. CoreML model produced strides: " +
        ml::shapeText(strides) + ".");
  }
  const auto& shape = probs.shape();
  // The array can be replaced through setOutputProbs, so its shape is confirmed before strides[1]
  // and the row count are used to address it.
  if (shape.size() != 3 || shape[1] != metadata_.chunkSize || shape[2] != speakers) {
    throw LSEENDError::inferenceFailed("Probs output has an unexpected shape.");
  }
  const std::int64_t rowStride = strides[1];
  // For 10 speakers, a row stride of 16 and a warm-up of 2, reading starts at float 32; row r is
  // read from 32 + 16r and stored at 10r, which drops the padding.
  const float* source = static_cast<const float*>(probs.dataPointer()) + warmup * rowStride;
  std::vector<float> result(static_cast<std::size_t>(rows * speakers));
  for (std::int64_t r = 0; r < rows; ++r) {
    std::copy_n(source + r * rowStride, speakers, result.data() + r * speakers);
  }
  return result;
}

}  // namespace drovan
