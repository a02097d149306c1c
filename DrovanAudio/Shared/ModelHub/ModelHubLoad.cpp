// ModelHub: the cached-model check, model loading with one recovery, failure diagnosis.
#include <chrono>
#include <cstdio>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Host/SystemInfo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/FileManager.h"
#include "foundation/RelativePath.h"

namespace drovan {
namespace {

// Turns a list of model names into loaded models, using the cache when it is complete and
// downloading otherwise. loadModels wraps loadModelsOnce: after a first failure
// decideAfterFailedLoad either keeps the cache and passes the error on, or allows one round of
// deleting the named models and trying again. loadModelsOnce and ensureCachedModels share
// checkCachedModels, which calls downloadRepo when something is missing. If the second try fails
// as well, diagnoseLoadFailure compares local sizes with the hub's and logs the likely cause. The
// folder lock is held throughout and entered again by the inner calls.
constexpr const char* kCategory = "DownloadUtils";

// Gives ["a", "b"] for two names and [] for none.
std::string listText(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + names[i] + "\"";
  }
  return text + "]";
}

std::string describe(const std::exception_ptr& error) { return errorDescription(error); }

// The presence check shared by both forms; returns whether a download ran.
void checkCachedModels(Repo repo, const std::filesystem::path& directory,
                       const ModelHub::NameSet& namesToCheck,
                       const ModelHub::NameSet& additionalNames,
                       const std::optional<std::string>& variant, const DownloadConfig& config,
                       const DownloadProgressHandler& progressHandler, bool* foundLocally) {
  const auto folder = directory / repo.folderName();
  const std::string revision = ModelHub::expectedRevision(repo);
  bool invalid = false;
  const auto marker = ModelCache::readRevisionMarker(folder, &invalid);
  std::vector<std::string> missing;
  const std::vector<std::string> all(namesToCheck.begin(), namesToCheck.end());
  // Without a marker the revision of the files is unknown, so what is on disk is considered only
  // when "main" is expected; for another revision every name counts as missing.
  if (!marker) {
    missing = revision == "main" ? ModelHub::missingModels(namesToCheck, folder) : all;
  } else if (invalid || *marker != revision) {
    // Files of another revision may all exist and still be the wrong ones, so the folder is not
    // even searched.
    missing = all;
  } else {
    missing = ModelHub::missingModels(namesToCheck, folder);
  }
  // `foundLocally` becomes true only here; it is false before a download or an offline error.
  if (missing.empty()) {
    hubLog(HubLogLevel::info, kCategory,
           "Found " + repo.folderName() + " locally, no download needed");
    *foundLocally = true;
    return;
  }
  *foundLocally = false;
  // Tested after the local check, so a complete cache still works offline.
  if (ModelHub::offlineMode()) {
    hubLog(HubLogLevel::error, kCategory,
           "Offline mode: required models missing or incomplete at " + folder.string() + ": " +
               listText(missing));
    throw DownloadError::modelMissing(repo.folderName(), missing);
  }
  hubLog(HubLogLevel::info, kCategory,
         "Models missing or incomplete in cache at " + folder.string() + ": " + listText(missing));
  // downloadRepo works out the catalogue names itself and needs only the additional ones. It locks
  // the folder again, which is admitted because the callers here hold it on this thread.
  ModelHub::downloadRepo(repo, directory, variant, additionalNames, config, progressHandler);
}

}  // namespace

// Checks only `requiredFiles`, so a catalogue model missing from the folder does not by itself
// start a download. Once one does start, it covers the catalogue as well as the names outside it.
void ModelHub::ensureCachedModels(Repo repo, const path& directory, const NameSet& requiredFiles,
                                  const std::optional<std::string>& variant,
                                  const DownloadConfig& config,
                                  const DownloadProgressHandler& progressHandler) {
  SystemInfo::logOnce(AppLogger(kCategory));
  FolderLock lock(directory / repo.folderName());
  const auto catalogue = ModelNames::requiredModelNames(repo, variant);
  NameSet additional;
  for (const auto& n : requiredFiles) {
    if (!catalogue.count(n)) additional.insert(n);
  }
  bool found = false;
  checkCachedModels(repo, directory, requiredFiles, additional, variant, config, progressHandler,
                    &found);
}

// A single attempt: check or download, then load each named model in order. The check covers the
// catalogue and `modelNames` together, but only `modelNames` are loaded. An error at any model
// drops those already loaded.
std::map<std::string, std::shared_ptr<coreml::MLModel>> ModelHub::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const path& directory,
    coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
    const DownloadConfig& config, const DownloadProgressHandler& progressHandler) {
  SystemInfo::logOnce(AppLogger(kCategory));
  FolderLock lock(directory / repo.folderName());
  foundation::FileManager::createDirectory(directory, true);
  const auto catalogue = ModelNames::requiredModelNames(repo, variant);
  NameSet toCheck = catalogue;
  NameSet additional;
  for (const auto& n : modelNames) {
    toCheck.insert(n);
    if (!catalogue.count(n)) additional.insert(n);
  }
  bool found = false;
  checkCachedModels(repo, directory, toCheck, additional, variant, config, progressHandler, &found);
  const ProgressReporter reporter{progressHandler, 0.5};
  // No download has moved the progress, so it jumps to the halfway mark where compiling begins.
  if (found) reporter.report(0.5, DownloadPhase::downloading(0, 0));

  const auto configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
  std::map<std::string, std::shared_ptr<coreml::MLModel>> models;
  const auto folder = directory / repo.folderName();
  const double n = static_cast<double>(modelNames.size());
  for (std::size_t i = 0; i < modelNames.size(); ++i) {
    const std::string& name = modelNames[i];
    // The name is about to be joined to the folder, so one that could lead outside it is turned
    // down as not found.
    if (!foundation::isSafeRelativePath(name)) {
      throw DownloadError::modelNotFound(name);
    }
    const auto url = folder / name;
    ModelCache::validateCompiledModel(url, name);
    // Reported before each load: four models give 0.5, 0.625, 0.75 and 0.875, and 1.0 follows the
    // loop. With no names the loop does not run, so there is no division by zero.
    reporter.report(0.5 + 0.5 * static_cast<double>(i) / n, DownloadPhase::compiling(name));
    const auto start = std::chrono::steady_clock::now();
    models[name] = ModelLoading::load(url, configuration);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", ms);
    hubLog(HubLogLevel::info, kCategory,
           "Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
  }
  reporter.report(1.0, DownloadPhase::compiling(""));
  return models;
}

// Decides whether a failed load may cost the cache. `rethrow` leaves the files alone, for failures
// that deleting them would not cure; `recover` lets the caller delete and retry. Offline comes
// first, since deleted files could not be fetched again. `error` must hold an exception, as
// rethrowing a null pointer is undefined.
ModelHub::LoadDecision ModelHub::decideAfterFailedLoad(const std::exception_ptr& error,
                                                       bool honourPreserving) {
  const std::string text = describe(error);
  if (offlineMode()) {
    hubLog(HubLogLevel::warning, kCategory,
           "Offline mode: load failed and re-download blocked. " + text);
    return LoadDecision::rethrow;
  }
  if (RetryPolicy::isCancellation(error)) {
    hubLog(HubLogLevel::info, kCategory, "Load cancelled; preserving model cache. " + text);
    return LoadDecision::rethrow;
  }
  if (RetryPolicy::isTransient(error)) {
    hubLog(HubLogLevel::warning, kCategory,
           "Load failed with transient network error; preserving model cache for resume. " + text);
    return LoadDecision::rethrow;
  }
  if (honourPreserving) {
    // Rethrowing is the way to test the type behind an exception_ptr. Any other type, or a
    // preserving error that answers false, falls through to `recover`.
    try {
      std::rethrow_exception(error);
    } catch (const ModelCachePreservingError& e) {
      if (e.preservesModelCache()) {
        hubLog(HubLogLevel::warning, kCategory,
               "Load failed for a reason outside the model cache; preserving it. " + text);
        return LoadDecision::rethrow;
      }
    } catch (...) {
    }
  }
  hubLog(HubLogLevel::warning, kCategory, "First load failed: " + text);
  return LoadDecision::recover;
}

std::map<std::string, std::shared_ptr<coreml::MLModel>> ModelHub::loadModels(
    Repo repo, const std::vector<std::string>& modelNames, const path& directory,
    coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
    const DownloadConfig& config, const DownloadProgressHandler& progressHandler) {
  SystemInfo::logOnce(AppLogger(kCategory));
  // Held across both attempts and the deletion between them, so no unrelated thread sees the
  // folder with its models removed.
  FolderLock lock(directory / repo.folderName());
  const auto folder = directory / repo.folderName();
  NameSet names = ModelNames::requiredModelNames(repo, variant);
  names.insert(modelNames.begin(), modelNames.end());
  std::exception_ptr firstError;
  // Whether the first failure was one of files on disk, rather than of fetching them.
  bool cachedFilesFailed = false;
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config,
                          progressHandler);
  } catch (...) {
    // A bare `throw` passes on the original exception with its type intact.
    if (decideAfterFailedLoad(std::current_exception(), false) == LoadDecision::rethrow) throw;
    firstError = std::current_exception();
    // Rethrows once more to sort by type. A DownloadError leaves the flag false; for other errors
    // it becomes true only if no model is missing. This has to be settled before the deletion
    // below changes what is on disk.
    try {
      throw;
    } catch (const DownloadError&) {
    } catch (...) {
      cachedFilesFailed = missingModels(names, folder).empty();
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < modelNames.size(); ++i) joined += (i ? ", " : "") + modelNames[i];
  hubLog(HubLogLevel::info, kCategory, "Deleting " + joined + " and re-downloading\u2026");
  // Only the requested names are handed over, not the rest of the catalogue. The second attempt
  // repeats the presence check and downloads what it then finds missing.
  ModelCache::deleteCorruptedCacheEntries(modelNames, directory / repo.folderName());
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config,
                          progressHandler);
  } catch (...) {
    const auto secondError = std::current_exception();
    // A cancelled retry says nothing about the files, so it skips the diagnosis and its network
    // listing.
    if (RetryPolicy::isCancellation(secondError)) throw;
    // Files still missing: the second attempt failed to fetch them, not to load them.
    diagnoseLoadFailure(repo, directory, names);
    // The models were complete before and are not now, so the refetch is what failed. Reporting
    // only the second error would hide why the cache was removed.
    if (cachedFilesFailed && !missingModels(names, folder).empty()) {
      rethrowRefetchFailure(firstError, secondError);
    }
    throw;
  }
}

// Does not return: a cancellation goes on as itself, so callers still recognise it, and anything
// else becomes a CacheRecoveryError holding both causes.
void ModelHub::rethrowRefetchFailure(const std::exception_ptr& loadError,
                                     const std::exception_ptr& refetchError) {
  if (RetryPolicy::isCancellation(refetchError)) std::rethrow_exception(refetchError);
  hubLog(HubLogLevel::error, kCategory,
         "Fetching the removed cache again failed: " + describe(refetchError));
  throw CacheRecoveryError(loadError, refetchError);
}

// Only logs; the caller rethrows its own error afterwards. It compares sizes, which can reveal a
// cut-off file but not altered content of the right length.
void ModelHub::diagnoseLoadFailure(Repo repo, const path& directory,
                                   const NameSet& requiredModels) {
  if (offlineMode()) return;
  const auto subPath = repo.subPath();
  std::vector<std::string> expected;
  for (const auto& name : requiredModels)
    expected.push_back(subPath ? *subPath + "/" + name : name);
  std::vector<RemoteFile> listing;
  try {
    listing = listTree(
        repo.remotePath(), expectedRevision(repo), subPath.value_or(""),
        [&](const std::string& p, bool isDirectory) {
          for (const auto& e : expected) {
            // Three ways to match, shown for "v2/Enc.mlmodelc": the path itself, a file inside it
            // such as "v2/Enc.mlmodelc/a.bin", or the directory "v2" on the way to it.
            if (e == p || p.rfind(e + "/", 0) == 0 || (isDirectory && e.rfind(p + "/", 0) == 0)) {
              return true;
            }
          }
          return false;
        });
  } catch (...) {
    // The listing error stops here because, if it escaped, it would replace the load error that
    // loadModels is handling.
    hubLog(HubLogLevel::warning, kCategory,
           "Load-failure size diagnosis unavailable: " + describe(std::current_exception()));
    return;
  }
  // `subPath` goes along because listed paths carry it, while downloadRepo stores the files
  // without it.
  const auto shortfalls =
      ModelCache::filesSmallerThanPublished(listing, directory / repo.folderName(), subPath);
  if (!shortfalls.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < shortfalls.size(); ++i) joined += (i ? ", " : "") + shortfalls[i];
    hubLog(HubLogLevel::error, kCategory,
           "Load still failing and " + std::to_string(shortfalls.size()) + " " + repo.folderName() +
               " file(s) are smaller than their published HuggingFace size \u2014 the cache is "
               "truncated; clear it (ModelHub.clearCache) and re-download: " +
               joined);
    return;
  }
  // Reached only when the listing succeeded and no file came out smaller than published.
  hubLog(HubLogLevel::error, kCategory,
         "Load still failing but all " + std::to_string(listing.size()) + " required " +
             repo.folderName() +
             " files match their published HuggingFace sizes \u2014 the download is intact and "
             "re-downloading cannot fix this. The model likely cannot run on this hardware/OS; try "
             "a different precision or variant.");
}

}  // namespace drovan
