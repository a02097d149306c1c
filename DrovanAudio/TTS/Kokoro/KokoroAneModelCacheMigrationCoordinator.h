#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/DownloadProgress.h"

namespace drovan {

// Replaces cached Kokoro stage bundles compiled without flexible-shape metadata (their
// "model.mil" lacks "[FlexibleShapeInformation =") before the resource downloader checks a
// variant's models: legacy bundles are moved aside to "<bundle>.pre-flexible-shape-migration",
// the repository is downloaded again, the replacements are checked, and only then the
// backups are deleted. Any failure puts the backups back; backups left by an interrupted run
// are resolved first (a replacement holding the marker wins, otherwise the backup).
//
// Threading: one process-wide instance; whole migrations run one at a time, the download
// included, so a second request never resolves the backups of one still downloading.
class KokoroAneModelCacheMigrationCoordinator {
 public:
  static constexpr const char* logCategory = "KokoroAneModelCacheMigration";
  static constexpr const char* backupSuffix = ".pre-flexible-shape-migration";
  static constexpr const char* marker = "[FlexibleShapeInformation =";

  static KokoroAneModelCacheMigrationCoordinator& shared();

  // Throws the file system's or the hub client's error, or KokoroAneError downloadFailed when
  // the replacements still lack the marker; the cache is then as it was.
  void migrateIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                       const std::filesystem::path& repoDirectory,
                       const DownloadProgressHandler& progressHandler = {});

  // The legacy test of one bundle folder: present, and its "model.mil" unreadable or without
  // the marker.
  static bool needsMigration(const std::string& bundleName, const std::filesystem::path& folder);

  // The move that sets a bundle aside (tests make it fail); returns the previous one.
  using Mover =
      std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
  static Mover setMoverForTesting(Mover mover);

 private:
  KokoroAneModelCacheMigrationCoordinator() = default;
  void recoverInterruptedMigrations(const std::filesystem::path& folder,
                                    const std::set<std::string>& bundleNames);
  static std::vector<std::string> bundlesNeedingMigration(const std::filesystem::path& folder,
                                                          const std::set<std::string>& bundleNames);
  void restoreBackups(const std::vector<std::string>& moved, const std::filesystem::path& folder);

  std::mutex mutex_;
};

}  // namespace drovan
