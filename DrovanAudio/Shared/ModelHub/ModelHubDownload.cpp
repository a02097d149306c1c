// ModelHub: repository and sub-folder downloads, per-folder serialisation, cache clearing.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ModelHub/HFTreeLister.h"
#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "dispatch/Task.h"
#include "dispatch/TaskGroup.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/RelativePath.h"

namespace drovan {
namespace fs = std::filesystem;
namespace {

// Fetches model files from the hub into local folders, for a repository's required models or for
// one sub-folder, and serialises work on overlapping folders. Both downloads take a FolderLock,
// list the remote tree, let ModelCache reconcile the folder with the expected revision, then hand
// the selected files to fetchListedFile. The repository form fetches one file at a time; the
// sub-folder form spreads files over a task group that feeds one shared progress object.
// Reconciliation has to finish before the first fetch, because a file that exists is taken as
// done.
constexpr const char* kCategory = "DownloadUtils";

void info(const std::string& message) { hubLog(HubLogLevel::info, kCategory, message); }

// A string shorter than the prefix simply compares unequal, so callers need no length check first.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Maps a listed path to its place in the local folder: with sub-path "v2", "v2/enc/a.bin" becomes
// "enc/a.bin". The slash is part of the test, so "v2x/a.bin" and files at the repository root keep
// their path.
std::string withoutSubPath(const std::string& p, const std::optional<std::string>& subPath) {
  if (subPath && startsWith(p, *subPath + "/")) return p.substr(subPath->size() + 1);
  return p;
}

// ---- Per-folder serialisation ----

struct FolderLocks {
  // Guards `held` and each Holder in it. It is taken only to read or change the table, not for the
  // length of a download.
  std::mutex mutex;
  std::condition_variable released;
  // One entry per locked folder. The thread and task are those of the first entry and stay the
  // same while nested entries come and go.
  struct Holder {
    std::thread::id thread;
    platform::CancellationToken task;
    // Number of FolderLock objects now inside on this key; the entry goes when it falls back to 0.
    int depth = 0;
  };
  // Keyed by folderKey, so different spellings of one folder share an entry. Overlapping folders
  // still have separate keys, which is why waiters scan the whole map.
  std::map<std::string, Holder> held;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
FolderLocks& folderLocks() {
  static FolderLocks locks;
  return locks;
}

// The folder as the file system resolves it, so that a path through a link and the linked
// path are one folder; what does not exist yet stays as written.
std::string folderKey(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  // Links are resolved in the part of the path that exists and the rest is appended as written, so
  // a folder can be locked before it is created.
  fs::path resolved = fs::weakly_canonical(ec ? folder : absolute, ec);
  if (ec) resolved = (folder.is_absolute() ? folder : absolute).lexically_normal();
  // Drops trailing slashes so that "/m/a/" and "/m/a" give one key; the size test keeps the root
  // "/" from becoming empty.
  std::string key = resolved.generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// One folder holds the other's files: the same folder, or one inside the other.
bool overlap(const std::string& a, const std::string& b) {
  // Only the shorter path can contain the other. "/m/a" overlaps "/m/a/b" because the character
  // after the shared part is a slash, but not "/m/ab", where it is "b". The root is a special case
  // since its own slash is already in the prefix.
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (!startsWith(longer, shorter)) return false;
  return longer.size() == shorter.size() || shorter == "/" || longer[shorter.size()] == '/';
}

// The holder's own thread, or work it handed to a child task (a task group or task made
// from its current token), may enter again: that work runs while the holder waits for it.
bool admits(const FolderLocks::Holder& holder) {
  if (holder.thread == std::this_thread::get_id()) return true;
  return dispatch::Task::hasCurrentToken() &&
         dispatch::Task::currentToken().descendsFrom(holder.task);
}

// What fetchListedFile did with one file. Callers use it to decide what to log and, in
// downloadRepo, what to add to the byte count.
enum class Outcome { present, createdEmpty, transferred };

// A listing may claim any size: a file that cannot fit is refused before a byte is written,
// rather than written until the disk is full.
void requireFreeSpace(const RemoteFile& file, const fs::path& partial) {
  if (file.size <= 0) return;
  struct statvfs volume {};
  // If the volume cannot be queried the check is skipped and the transfer goes ahead.
  if (::statvfs(partial.parent_path().c_str(), &volume) != 0) return;
  // f_bavail counts blocks open to unprivileged processes, in units of f_frsize; widening before
  // the multiplication keeps large volumes from overflowing a narrower type.
  const auto available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  const auto listed = static_cast<std::uint64_t>(file.size);
  std::error_code ec;
  const std::uint64_t present = fs::file_size(partial, ec);  // a resumed transfer has this much
  // Only the rest of the file needs room: 1000 bytes listed with 400 in the partial file needs
  // 600. The min stops the unsigned subtraction from wrapping when the partial is larger than
  // listed, and on an error file_size returns a huge value, so `ec` decides first.
  const std::uint64_t needed = listed - (ec ? 0 : std::min(present, listed));
  if (needed > available) {
    throw foundation::FileError(foundation::FileError::Code::fileWriteOutOfSpace,
                                "Not enough free space for " + file.path + ": the hub lists " +
                                    std::to_string(listed) + " bytes, " +
                                    partial.parent_path().string() + " has " +
                                    std::to_string(available) + " bytes free",
                                ENOSPC);
  }
}

// The per-file work shared by both downloads: skip what exists, create empty files, else
// transfer through the retry loop into the partial file and move it into place.
Outcome fetchListedFile(const RemoteFile& file, const std::string& localRelative,
                        const fs::path& destinationFolder, const std::string& repoId,
                        const std::string& revision, const DownloadConfig& config,
                        const ModelHub::TransferProgress& onBytes, bool replaceBlockingFiles) {
  // Both the listed path (it becomes part of the request) and the local path (it is joined to
  // our folder) must stay relative and free of "." and ".." segments.
  if (!foundation::isSafeRelativePath(file.path)) {
    throw foundation::FileError(foundation::FileError::Code::fileWriteInvalidFileName,
                                "Refusing unsafe path from the hub listing: " + file.path);
  }
  const fs::path destination = foundation::safeJoin(destinationFolder, localRelative);
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present. Presence goes
  // by name alone, without a look at size or content; this works with the ".partial" name below,
  // which keeps an interrupted transfer from sitting at the destination.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found && !ec) {
    return Outcome::present;
  }
  if (replaceBlockingFiles) {
    ModelCache::ensureDirectory(destination.parent_path());
  } else {
    foundation::FileManager::createDirectory(destination.parent_path(), true);
  }
  // An empty file needs no request; it is created straight at its destination.
  if (file.size == 0) {
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw foundation::FileError::fromErrno(errno, "create", destination, false);
    ::close(fd);
    return Outcome::createdEmpty;
  }
  // The request uses the listed path, which still holds the sub-path that `localRelative` may have
  // lost.
  const std::string text = ModelRegistry::baseURL() + "/" + ModelRegistry::effectiveRepo(repoId) +
                           "/resolve/" + revision + "/" +
                           urlsession::URL::percentEncodePath(file.path);
  const auto url = urlsession::URL::fromString(text);
  if (!url) throw ModelRegistry::Error(text);
  const auto request = HubTransfer::makeAuthorizedRequest(*url, config.timeout());
  // The partial file sits beside the destination, so the folder must exist by now, and the space
  // check measures the volume the finished file will live on.
  const fs::path partial = destination.string() + ".partial";
  const fs::path etag = partial.string() + ".etag";
  requireFreeSpace(file, partial);
  // Each attempt gets the same partial and etag paths, so a later one can find what an earlier one
  // left.
  const fs::path done = ModelHub::withRetry(file.path, 4, 1.0, [&](int attempt) {
    return HubTransfer::downloadFileAttempt(attempt, file.path, request, partial, etag, file.size,
                                            config, std::nullopt, onBytes, file.contentID);
  });
  // Clears whatever came to sit at the destination during the transfer, so that the finished file
  // can take the name.
  fs::remove_all(destination, ec);
  foundation::FileManager::moveItem(done, destination);
  return Outcome::transferred;
}

// Appends the entries of `more` whose path is new, keeping order. On a shared path the entry from
// `first` wins: {a, b} merged with {b, c} gives {a, b, c}. Repeats already inside `first` are
// kept.
std::vector<RemoteFile> mergeByPath(std::vector<RemoteFile> first,
                                    const std::vector<RemoteFile>& more) {
  std::set<std::string> taken;
  for (const auto& f : first) taken.insert(f.path);
  for (const auto& f : more) {
    if (taken.insert(f.path).second) first.push_back(f);
  }
  return first;
}

}  // namespace

// Blocks until no overlapping folder is held by unrelated work, then records this entry. Nested
// entry is normal: loadModels, loadModelsOnce and downloadRepo each lock the same folder on one
// thread, taking the depth to 3.
ModelHub::FolderLock::FolderLock(const path& folder) : key_(folderKey(folder)) {
  // The task whose work this lock covers; a thread outside any task becomes one, so that the
  // child tasks it starts are known as its own.
  if (!dispatch::Task::hasCurrentToken()) taskScope_.emplace(platform::CancellationToken());
  auto& locks = folderLocks();
  std::unique_lock lock(locks.mutex);
  // A lookup of our own key would not do, since a parent or child folder is held under another
  // key. The wait ends only when every overlapping holder admits this thread.
  locks.released.wait(lock, [&] {
    for (const auto& [key, holder] : locks.held) {
      if (overlap(key, key_) && !admits(holder)) return false;
    }
    return true;
  });
  // On re-entry try_emplace leaves the existing holder alone, so a child task that enters does not
  // take over the identity of the outer owner.
  auto [it, created] = locks.held.try_emplace(key_);
  if (created) {
    it->second.thread = std::this_thread::get_id();
    it->second.task = dispatch::Task::currentToken();
  }
  ++it->second.depth;
  // The destructor gives back a depth only when this is set.
  owner_ = true;
}

ModelHub::FolderLock::~FolderLock() {
  if (!owner_) return;
  auto& locks = folderLocks();
  {
    std::lock_guard lock(locks.mutex);
    auto it = locks.held.find(key_);
    // An inner lock only lowers the depth; the folder stays held until the outermost one goes.
    if (it != locks.held.end() && --it->second.depth == 0) locks.held.erase(it);
  }
  // Waiters may want different folders, so waking just one could pick a thread that still cannot
  // go on while another could.
  locks.released.notify_all();
}

// The downloads, the cache check and the failure diagnosis all take the revision from here, so
// they agree on which one a folder should hold.
std::string ModelHub::expectedRevision(Repo repo) {
  return ModelRegistry::effectiveRevision(repo.remotePath(), repo.revision());
}

std::vector<RemoteFile> ModelHub::listTree(const std::string& repo, const std::string& revision,
                                           const std::string& listPath,
                                           const EntryFilter& include) {
  return HFTreeLister::listTree(repo, revision, listPath, include, session());
}

std::vector<RemoteFile> ModelHub::listTopLevelFiles(const std::string& repo,
                                                    const std::string& revision,
                                                    const NameSet& names) {
  // Turns down directories and matches files on the last path component, with the whole path as
  // the name when it has no slash.
  return listTree(repo, revision, "", [&names](const std::string& p, bool isDirectory) {
    if (isDirectory) return false;
    const auto slash = p.rfind('/');
    return names.count(slash == std::string::npos ? p : p.substr(slash + 1)) > 0;
  });
}

void ModelHub::download(Repo repo, const path& to, const std::optional<std::string>& variant,
                        const NameSet& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler) {
  downloadRepo(repo, to, variant, additionalModelNames, config, progressHandler);
}

void ModelHub::downloadRepo(Repo repo, const path& to, const std::optional<std::string>& variant,
                            const NameSet& additionalModelNames, const DownloadConfig& config,
                            const DownloadProgressHandler& progressHandler) {
  // Refused before the folder is locked or touched, so an offline call leaves the cache as it was.
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + repo.folderName() + ")");
  const path folder = to / repo.folderName();
  FolderLock folderLock(folder);
  info("Downloading " + repo.folderName() + " from HuggingFace...");

  const std::string remote = repo.remotePath();
  const std::string revision = expectedRevision(repo);
  NameSet required = ModelNames::requiredModelNames(repo, variant);
  required.insert(additionalModelNames.begin(), additionalModelNames.end());
  const auto subPath = repo.subPath();
  // The closing slash marks a whole directory name: "v2" and "Enc" give "v2/Enc/", which is not a
  // prefix of "v2/Encoder/a.bin".
  std::vector<std::string> prefixes;
  for (const auto& name : required)
    prefixes.push_back((subPath ? *subPath + "/" + name : name) + "/");
  const bool rootMetadata = !(repo == Repo::kokoro);

  // A repository download fills the first half of the progress scale; loadModelsOnce carries on
  // from 0.5 while it compiles.
  const ProgressReporter reporter{progressHandler, 0.5};
  reporter.report(0, DownloadPhase::listing());
  auto listing =
      listTree(remote, revision, subPath.value_or(""), [&](const std::string& p, bool isDirectory) {
        return shouldInclude(p, isDirectory, subPath, prefixes, rootMetadata);
      });
  // The first listing starts at the sub-path, so required plain files that live at the repository
  // root are not in it. Names still missing are looked up there with a second listing.
  if (subPath) {
    NameSet listedNames;
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the whole path as
    // the name.
    for (const auto& f : listing) listedNames.insert(f.path.substr(f.path.rfind('/') + 1));
    const auto missing = missingPlainNames(required, listedNames);
    if (!missing.empty()) {
      auto top = listTopLevelFiles(remote, revision, missing);
      listing.insert(listing.end(), top.begin(), top.end());
    }
  }
  // Fixed before older cache content is merged in, so that the merge cannot add to what is
  // downloaded.
  std::set<std::string> selected;
  for (const auto& f : listing) selected.insert(f.path);

  std::vector<RemoteFile> reconciliation = listing;
  // With a snapshot, a second listing covers the bundles and files it names. These extra entries
  // serve only the reconciliation with ModelCache; they are not fetched unless `selected` has them
  // too.
  if (const auto snapshot = ModelCache::unmarkedCacheInventory(folder, revision)) {
    auto legacy = listTree(
        remote, revision, subPath.value_or(""), [&](const std::string& p, bool isDirectory) {
          return shouldIncludeLegacy(p, isDirectory, subPath, snapshot->bundles, snapshot->files);
        });
    if (subPath) {
      NameSet known;
      for (const auto& f : listing) known.insert(withoutSubPath(f.path, subPath));
      for (const auto& f : legacy) known.insert(withoutSubPath(f.path, subPath));
      NameSet unknown;
      // Top-level files of the snapshot that neither listing explains may come from the repository
      // root, so they are looked up there.
      for (const auto& f : topLevelNames(snapshot->files)) {
        if (!known.count(f)) unknown.insert(f);
      }
      if (!unknown.empty()) {
        auto top = listTopLevelFiles(remote, revision, unknown);
        legacy.insert(legacy.end(), top.begin(), top.end());
      }
    }
    reconciliation = mergeByPath(listing, legacy);
  }
  // Adoption gets the merged listing, not just this call's selection. Both ModelCache steps have
  // to come before the fetch loop, which accepts a file already at its destination without
  // checking its revision.
  ModelCache::adoptUnmarkedCache(folder, revision, reconciliation, subPath);
  ModelCache::prepareRevisionDirectory(folder, revision);

  std::vector<RemoteFile> toFetch;
  std::set<std::string> queued;
  for (const auto& f : reconciliation) {
    // `queued` drops repeats, which can arise because the root files were appended to the listing
    // without a path check.
    if (selected.count(f.path) && queued.insert(f.path).second) toFetch.push_back(f);
  }
  const auto n = static_cast<std::int64_t>(toFetch.size());
  info("Found " + std::to_string(n) + " files to download");
  std::int64_t totalBytes = 0;
  // A negative size counts as 0 here and in `bytesDone`, so the two stay comparable.
  for (const auto& f : toFetch) totalBytes += std::max<std::int64_t>(f.size, 0);
  std::int64_t bytesDone = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const RemoteFile& file = toFetch[static_cast<std::size_t>(i)];
    TransferProgress onBytes;
    if (progressHandler) {
      // `i` is copied because the loop changes it. `bytesDone` is read by reference and holds the
      // sum of the earlier files until this fetch returns.
      onBytes = [&, i](std::int64_t received, std::int64_t) {
        reporter.reportBytes(received, bytesDone, totalBytes, i, n);
      };
    }
    const Outcome outcome = fetchListedFile(file, withoutSubPath(file.path, subPath), folder,
                                            remote, revision, config, onBytes, true);
    if (outcome == Outcome::createdEmpty) continue;
    // Files already present count as well, since `totalBytes` includes them; otherwise a resumed
    // download would end short of its total. They send no report of their own.
    bytesDone += std::max<std::int64_t>(file.size, 0);
    if (outcome == Outcome::present) continue;
    if ((i + 1) % 10 == 0 || i == n - 1) {
      info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
    }
    // With 40 of 100 bytes done the share is 0.4 and the report 0.2. When no file has a positive
    // size, the file count stands in for bytes.
    const double share = totalBytes >= 1
                             ? static_cast<double>(bytesDone) / static_cast<double>(totalBytes)
                             : static_cast<double>(i + 1) / static_cast<double>(n);
    reporter.report(0.5 * std::min(share, 1.0), DownloadPhase::downloading(i + 1, n));
  }

  // The listing may lack a required model altogether, which the loop would not notice, so the
  // folder itself is checked at the end.
  const auto missing = missingModels(required, folder);
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
  info("Downloaded all required models for " + repo.folderName());
}

// Body of one pool task, so several run at once and share `progress`. The listed path is also the
// local path here, with no sub-path removed.
void ModelHub::downloadListedFile(const RemoteFile& file, std::int64_t index,
                                  std::int64_t totalFiles, const std::string& subdirectory,
                                  const path& into, Repo repo, const std::string& revision,
                                  const DownloadConfig& config, ConcurrentProgress& progress) {
  TransferProgress onBytes;
  if (file.size > 0 && progress.hasHandler()) {
    onBytes = [&progress, index](std::int64_t received, std::int64_t) {
      progress.updateFile(index, received);
    };
  }
  const Outcome outcome =
      fetchListedFile(file, file.path, into, repo.remotePath(), revision, config, onBytes, false);
  // Files already present are completed too, so the count can reach `totalFiles`; they only skip
  // the log line.
  const std::int64_t completed = progress.completeFile(index, file.size);
  if (outcome == Outcome::present) return;
  if (completed % 5 == 0 || completed == totalFiles) {
    info("Downloaded " + std::to_string(completed) + "/" + std::to_string(totalFiles) + " " +
         subdirectory + " files");
  }
}

void ModelHub::download(Repo repo, const std::string& subdirectory, const path& to,
                        const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler,
                        const std::function<bool(const std::string&)>& shouldSkip) {
  if (offlineMode()) {
    throw DownloadError::networkDisabled("download(" + repo.folderName() + "/" + subdirectory +
                                         ")");
  }
  // The empty subdirectory is the whole repository, downloaded into `to` itself.
  const path subFolder = subdirectory.empty() ? to : foundation::safeJoin(to, subdirectory);
  // Locks the sub-folder and not `to`, so two sibling sub-folders can download at the same time
  // while a download of their parent waits.
  FolderLock folderLock(subFolder);
  const std::string remote = repo.remotePath();
  const std::string revision = expectedRevision(repo);
  const ProgressReporter reporter{progressHandler, 1.0};
  reporter.report(0, DownloadPhase::listing());
  // The skip test sees directories as well as files; without a callback everything is kept.
  const auto listing = listTree(remote, revision, subdirectory, [&](const std::string& p, bool) {
    return !(shouldSkip && shouldSkip(p));
  });
  std::set<std::string> selected;
  for (const auto& f : listing) selected.insert(f.path);
  std::vector<RemoteFile> reconciliation = listing;
  if (const auto snapshot = ModelCache::unmarkedCacheInventory(subFolder, revision)) {
    const auto legacy =
        listTree(remote, revision, subdirectory, [&](const std::string& p, bool isDirectory) {
          return shouldIncludeLegacy(p, isDirectory, subdirectory, snapshot->bundles,
                                     snapshot->files);
        });
    reconciliation = mergeByPath(listing, legacy);
  }
  ModelCache::adoptUnmarkedCache(subFolder, revision, reconciliation, subdirectory);
  ModelCache::prepareRevisionDirectory(subFolder, revision);

  std::vector<RemoteFile> files;
  for (const auto& f : reconciliation) {
    if (selected.count(f.path)) files.push_back(f);
  }
  const auto n = static_cast<std::int64_t>(files.size());
  info("Found " + std::to_string(n) + " files in " + subdirectory);
  // With nothing to fetch no task will report, so completion is reported here.
  reporter.report(n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n));
  std::int64_t totalBytes = 0;
  for (const auto& f : files) totalBytes += std::max<std::int64_t>(f.size, 0);
  ConcurrentProgress progress(reporter, totalBytes, n);
  if (n > 0) {
    const auto width =
        static_cast<std::size_t>(std::max<std::int64_t>(1, config.maxConcurrentFiles()));
    // The group's pool is as wide as the limit, and files are queued in list order, so at most
    // `width` transfers run and they start in order.
    dispatch::TaskGroup<void> group(std::min<std::size_t>(width, files.size()));
    for (std::int64_t i = 0; i < n; ++i) {
      // `i` is copied for each task; the rest is captured by reference and has to outlive the
      // group.
      group.addTask([&, i] {
        // Passes `to` rather than `subFolder` because listed paths start at the repository root:
        // "voices/a.bin" under "/m" must land at "/m/voices/a.bin".
        downloadListedFile(files[static_cast<std::size_t>(i)], i, n, subdirectory, to, repo,
                           revision, config, progress);
      });
    }
    // Waits while the file list, progress and folder lock are still alive, as the tasks use the
    // first two and rely on the third.
    group.waitForAll();
  }
  info("Downloaded " + subdirectory + " from " + repo.folderName());
}

// A folder that does not exist is no error, and file system errors are dropped rather than passed
// to the caller.
void ModelHub::clearCache(Repo repo, const path& directory) {
  std::error_code ignored;
  fs::remove_all(directory / repo.folderName(), ignored);
}

void ModelHub::clearAllCaches() {
  std::error_code ignored;
  // Each removal has its own try block, so an exception while finding one directory does not stop
  // the other from being cleared.
  try {
    fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
  } catch (...) {
  }
  try {
    fs::remove_all(ModelLocations::synthesisCacheRootPath(), ignored);
  } catch (...) {
  }
  info("All model caches cleared");
}

}  // namespace drovan
