/*
 * Loads the segmentation and embedding models as a pair and records how long that took. Three of
 * the four entry points end in download(), which derives the hub's root from a repository folder,
 * has the hub load the required files, and picks the two models out of the returned map by file
 * name. The fourth takes two local paths and does not involve the hub. No state is kept between
 * calls, so each call loads again and hands its result to the caller.
 */
#include "Diarizer/Chunked/DiarizerModels.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"

namespace drovan {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A folder without its trailing separator, so that its parent is the folder above it.
std::filesystem::path withoutTrailingSeparator(std::filesystem::path folder) {
  // A path that ends in a separator has an empty filename, and its parent_path() merely drops that
  // separator: "Models/x/" becomes "Models/x". Without this step download() would take the folder
  // itself as the root instead of "Models". Other paths come back unchanged.
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
  return folder;
}

}  // namespace

std::set<std::string> DiarizerModels::requiredModelNames() {
  return ModelNames::Diarizer::requiredModels();
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo>(Repo::diarizer));
}

std::shared_ptr<coreml::MLModelConfiguration> DiarizerModels::defaultConfiguration() {
  // Only the presence of the variable counts, not its value: CI=false selects CPU and Neural
  // Engine as well.
  return MLModelConfigurationUtils::defaultConfiguration(
      std::getenv("CI") ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::all);
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& to,
                                        std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                        const DownloadProgressHandler& progressHandler) {
  const AppLogger logger("DiarizerModels");
  logger.info("Checking for diarizer models...");
  const auto start = std::chrono::steady_clock::now();
  const auto folder = withoutTrailingSeparator(to.value_or(defaultModelsDirectory()));
  const auto root = folder.parent_path();
  // Must come before the hub call, which dereferences the configuration to read its compute units.
  if (!configuration) configuration = defaultConfiguration();
  const auto names = requiredModelNames();
  const std::vector<std::string> list(names.begin(), names.end());
  auto models =
      ModelHub::loadModels(Repo::diarizer, list, root, configuration->computeUnits, std::nullopt,
                           DownloadConfig::defaultConfig(), progressHandler);
  const auto segmentation = models.find(ModelNames::Diarizer::segmentationFile);
  const auto embedding = models.find(ModelNames::Diarizer::embeddingFile);
  // An absent entry and an entry holding a null pointer count alike as failure, so a caller never
  // receives a pair with one model missing.
  if (segmentation == models.end() || embedding == models.end() || !segmentation->second ||
      !embedding->second) {
    throw DiarizerError::modelDownloadFailed();
  }
  return DiarizerModels{segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& from,
                                    std::shared_ptr<coreml::MLModelConfiguration> configuration,
                                    const DownloadProgressHandler& progressHandler) {
  // The default folder is filled in here, then the path is the same as for download(), fetching
  // included.
  return download(from ? *from : defaultModelsDirectory(), std::move(configuration),
                  progressHandler);
}

DiarizerModels DiarizerModels::downloadIfNeeded(
    const std::optional<std::filesystem::path>& to,
    std::shared_ptr<coreml::MLModelConfiguration> configuration,
    const DownloadProgressHandler& progressHandler) {
  return download(to, std::move(configuration), progressHandler);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    std::shared_ptr<coreml::MLModelConfiguration> configuration) {
  const AppLogger logger("DiarizerModels");
  logger.info("Loading predownloaded models");
  if (!configuration) configuration = defaultConfiguration();
  // The clock starts after the configuration is settled and covers both loads, which run one after
  // the other with the same configuration object. If the first one throws, the second is not
  // attempted.
  const auto start = std::chrono::steady_clock::now();
  auto segmentation = ModelLoading::load(localSegmentationModel, configuration);
  auto embedding = ModelLoading::load(localEmbeddingModel, configuration);
  return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(start)};
}

}  // namespace drovan
