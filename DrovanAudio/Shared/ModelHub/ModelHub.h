#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/CacheRecoveryError.h"
#include "Shared/ModelHub/ConcurrentProgress.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/HubTransfer.h"
#include "Shared/ModelHub/ModelCache.h"
#include "Shared/ModelHub/ModelCachePreservingError.h"
#include "Shared/ModelHub/ProgressReporter.h"
#include "Shared/ModelHub/RemoteFile.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "dispatch/Task.h"
#include "urlsession/HTTPURLResponse.h"
#include "urlsession/URL.h"
#include "urlsession/URLRequest.h"
#include "urlsession/URLSession.h"
#include "urlsession/URLSessionConfiguration.h"

namespace drovan {

// The toolkit's one entry to the model hub and the local model cache. Every operation is
// static; blocking operations stand for asynchronous ones and are cancelled through the
// calling thread's current task token (dispatch::Task).
class ModelHub {
 public:
  using path = std::filesystem::path;
  using NameSet = std::set<std::string>;
  // Bytes of the current file written so far, and its expected total (-1 when unknown).
  using TransferProgress = HubTransfer::Progress;

  static constexpr const char* revisionMarkerName = ModelCache::revisionMarkerName;

  // ---- Client state ----
  static bool offlineMode();
  static void setOfflineMode(bool offline);
  static urlsession::URLSession& session();

  // ---- Public operations ----
  static void download(Repo repo, const path& to, const std::optional<std::string>& variant = {},
                       const NameSet& additionalModelNames = {},
                       const DownloadConfig& config = DownloadConfig::defaultConfig(),
                       const DownloadProgressHandler& progressHandler = {});
  static void download(Repo repo, const std::string& subdirectory, const path& to,
                       const DownloadConfig& config = DownloadConfig::defaultConfig(),
                       const DownloadProgressHandler& progressHandler = {},
                       const std::function<bool(const std::string&)>& shouldSkip = {});

  // Loads through `load`; a load that fails for a reason of the cached files fetches them again
  // once. Without `damagedEntries` the whole repository folder is removed first; with it, only
  // the entries it names (asked after the failure, so the loader can name the bundle that
  // failed), and everything else in the folder stays.
  template <class T>
  static T loadWithRecovery(Repo repo, const path& directory, const NameSet& requiredFiles,
                            const std::optional<std::string>& variant, const DownloadConfig& config,
                            const DownloadProgressHandler& progressHandler,
                            const std::function<T()>& load,
                            const std::function<std::vector<std::string>()>& damagedEntries = {});

  static std::map<std::string, std::shared_ptr<coreml::MLModel>> loadModels(
      Repo repo, const std::vector<std::string>& modelNames, const path& directory,
      coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant = {},
      const DownloadConfig& config = DownloadConfig::defaultConfig(),
      const DownloadProgressHandler& progressHandler = {});

  static std::vector<std::uint8_t> fetchFile(const urlsession::URL& url,
                                             const std::string& description, int maxAttempts = 4,
                                             double minBackoff = 1.0);
  static std::pair<std::vector<std::uint8_t>, urlsession::HTTPURLResponse> fetchWithAuth(
      const urlsession::URL& url);
  static void clearCache(Repo repo, const path& directory);
  static void clearAllCaches();

  // ---- Retry loop ----
  template <class F>
  static auto withRetry(const std::string& description, int maxAttempts, double minBackoff,
                        F&& operation) -> decltype(operation(1)) {
    return RetryPolicy::withRetry(description, maxAttempts, minBackoff, std::forward<F>(operation));
  }

  // ---- Listing ----
  using EntryFilter = std::function<bool(const std::string& path, bool isDirectory)>;
  static std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision,
                                          const std::string& listPath, const EntryFilter& include);
  static std::vector<RemoteFile> listTopLevelFiles(const std::string& repo,
                                                   const std::string& revision,
                                                   const NameSet& names);

  // ---- Cache validation (the rest is ModelCache's) ----
  static std::vector<std::string> missingModels(const NameSet& names, const path& folder) {
    return ModelCache::missingModels(names, folder);
  }

  // ---- Selection rules ----
  static bool shouldInclude(const std::string& p, bool isDirectory,
                            const std::optional<std::string>& subPath,
                            const std::vector<std::string>& requiredPrefixes,
                            bool includeRootMetadata);
  static bool shouldIncludeLegacy(const std::string& p, bool isDirectory,
                                  const std::optional<std::string>& subPath, const NameSet& bundles,
                                  const NameSet& files);
  static NameSet missingPlainNames(const NameSet& required, const NameSet& listedFileNames);
  static NameSet topLevelNames(const NameSet& names);

  // ---- Download engine ----
  static std::string expectedRevision(Repo repo);
  static void downloadRepo(Repo repo, const path& to, const std::optional<std::string>& variant,
                           const NameSet& additionalModelNames, const DownloadConfig& config,
                           const DownloadProgressHandler& progressHandler);
  static void downloadListedFile(const RemoteFile& file, std::int64_t index,
                                 std::int64_t totalFiles, const std::string& subdirectory,
                                 const path& into, Repo repo, const std::string& revision,
                                 const DownloadConfig& config, ConcurrentProgress& progress);
  static void ensureCachedModels(Repo repo, const path& directory, const NameSet& requiredFiles,
                                 const std::optional<std::string>& variant,
                                 const DownloadConfig& config,
                                 const DownloadProgressHandler& progressHandler);
  static std::map<std::string, std::shared_ptr<coreml::MLModel>> loadModelsOnce(
      Repo repo, const std::vector<std::string>& modelNames, const path& directory,
      coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
      const DownloadConfig& config, const DownloadProgressHandler& progressHandler);
  static void diagnoseLoadFailure(Repo repo, const path& directory, const NameSet& requiredModels);

  // Serialises every load and download of one repository folder within the process, so that
  // one never deletes files another is writing or loading. Folders are compared as the file
  // system resolves them (links followed), and a folder excludes every folder inside it.
  // Re-entrant on the holding thread and in the child tasks it starts (task groups and tasks
  // made from its current token), which may take the same or an inner folder while the holder
  // waits for them. Two threads that each hold an inner folder must not both reach for the
  // outer one.
  class FolderLock {
   public:
    explicit FolderLock(const path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

   private:
    std::optional<dispatch::CurrentTaskScope> taskScope_;
    std::string key_;
    bool owner_ = false;
  };

 private:
  enum class LoadDecision { rethrow, recover };
  static LoadDecision decideAfterFailedLoad(const std::exception_ptr& error, bool honourPreserving);
  // After a failed load of cached files, fetching them again failed too: the load failure is
  // the cause worth reporting, with the fetch failure beside it. Cancellation passes unchanged.
  [[noreturn]] static void rethrowRefetchFailure(const std::exception_ptr& loadError,
                                                 const std::exception_ptr& refetchError);
};

template <class T>
T ModelHub::loadWithRecovery(Repo repo, const path& directory, const NameSet& requiredFiles,
                             const std::optional<std::string>& variant,
                             const DownloadConfig& config,
                             const DownloadProgressHandler& progressHandler,
                             const std::function<T()>& load,
                             const std::function<std::vector<std::string>()>& damagedEntries) {
  FolderLock lock(directory / repo.folderName());
  ensureCachedModels(repo, directory, requiredFiles, variant, config, progressHandler);
  std::exception_ptr firstError;
  try {
    return load();
  } catch (...) {
    if (decideAfterFailedLoad(std::current_exception(), true) == LoadDecision::rethrow) throw;
    firstError = std::current_exception();
  }
  if (damagedEntries) {
    const auto names = damagedEntries();
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    hubLog(HubLogLevel::info, "DownloadUtils", "Deleting " + joined + " and re-downloading\u2026");
    ModelCache::deleteCorruptedCacheEntries(names, directory / repo.folderName());
  } else {
    hubLog(HubLogLevel::info, "DownloadUtils", "Deleting cache and re-downloading\u2026");
    ModelCache::deleteCorruptedCache(directory / repo.folderName());
  }
  try {
    ensureCachedModels(repo, directory, requiredFiles, variant, config, progressHandler);
  } catch (...) {
    rethrowRefetchFailure(firstError, std::current_exception());
  }
  try {
    return load();
  } catch (...) {
    if (!RetryPolicy::isCancellation(std::current_exception())) {
      diagnoseLoadFailure(repo, directory, requiredFiles);
    }
    throw;
  }
}

}  // namespace drovan
