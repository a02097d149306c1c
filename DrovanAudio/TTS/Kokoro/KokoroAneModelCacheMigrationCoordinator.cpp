/*
 * Swaps cached model bundles whose "model.mil" lacks the marker for freshly downloaded ones,
 * keeping the old ones as a fallback until the new ones pass. migrateIfNeeded drives it all under
 * mutex_: settle backups left on disk, list the legacy bundles, move them aside, download, check,
 * delete the backups. No journal is kept: a backup's presence together with holdsMarker tells how
 * far an earlier run got. Recovery must therefore come before the legacy test.
 */
#include "TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.h"

#include <utility>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using foundation::FileManager;
using Coordinator = KokoroAneModelCacheMigrationCoordinator;

void log(HubLogLevel level, const std::string& message) {
  hubLog(level, Coordinator::logCategory, message);
}

fs::path backupOf(const fs::path& folder, const std::string& name) {
  return folder / (name + Coordinator::backupSuffix);
}

// A missing or unreadable "model.mil" counts as no marker, so recovery prefers the backup and the
// check after a download rejects a replacement that never arrived.
bool holdsMarker(const fs::path& bundle) {
  try {
    return FileManager::readFile(bundle / "model.mil").find(Coordinator::marker) !=
           std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::mutex moverMutex;
Coordinator::Mover& mover() {
  static Coordinator::Mover instance = [](const fs::path& from, const fs::path& to) {
    FileManager::moveItem(from, to);
  };
  return instance;
}

// Copies the mover under the lock and calls it outside, so a slow move does not block
// setMoverForTesting and a mover may itself call that without deadlock.
void moveAside(const fs::path& from, const fs::path& to) {
  Coordinator::Mover move;
  {
    std::lock_guard lock(moverMutex);
    move = mover();
  }
  move(from, to);
}

}  // namespace

Coordinator::Mover Coordinator::setMoverForTesting(Mover replacement) {
  std::lock_guard lock(moverMutex);
  return std::exchange(mover(), std::move(replacement));
}

Coordinator& Coordinator::shared() {
  static Coordinator instance;
  return instance;
}

bool Coordinator::needsMigration(const std::string& bundleName, const fs::path& folder) {
  const auto bundle = folder / bundleName;
  return FileManager::itemExists(bundle) && !holdsMarker(bundle);
}

std::vector<std::string> Coordinator::bundlesNeedingMigration(
    const fs::path& folder, const std::set<std::string>& bundleNames) {
  std::vector<std::string> legacy;
  for (const auto& name : bundleNames) {
    if (needsMigration(name, folder)) legacy.push_back(name);
  }
  return legacy;
}

// A backup beside a marked bundle means only its deletion was left to do, so the backup goes.
// Beside an unmarked or absent bundle the backup is put back, and the legacy test that follows
// picks it up again.
void Coordinator::recoverInterruptedMigrations(const fs::path& folder,
                                               const std::set<std::string>& bundleNames) {
  for (const auto& name : bundleNames) {
    const auto bundle = folder / name;
    const auto backup = backupOf(folder, name);
    if (!FileManager::itemExists(backup)) continue;
    if (holdsMarker(bundle)) {
      try {
        FileManager::removeItem(backup);
      } catch (const std::exception& error) {
        log(HubLogLevel::warning, "Could not remove stale Kokoro ANE migration backup at " +
                                      backup.string() + ": " + errorDescription(error));
      }
      continue;
    }
    FileManager::removeItemIfExists(bundle);
    FileManager::moveItem(backup, bundle);
    log(HubLogLevel::info, "Recovered interrupted Kokoro ANE cache migration for " + name);
  }
}

// Logs errors instead of throwing, so that callers can rethrow the failure that led here and the
// remaining bundles still get their turn.
void Coordinator::restoreBackups(const std::vector<std::string>& moved, const fs::path& folder) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    const auto bundle = folder / *it;
    const auto backup = backupOf(folder, *it);
    const auto failed = [&](const std::exception& error) {
      log(HubLogLevel::error, "Failed to roll back Kokoro ANE cache migration for " + *it + ": " +
                                  errorDescription(error));
    };
    try {
      FileManager::removeItemIfExists(bundle);
    } catch (const std::exception& error) {
      failed(error);
      // The backup stays on disk, where the next run's recovery finds it.
      continue;
    }
    try {
      if (FileManager::itemExists(backup)) FileManager::moveItem(backup, bundle);
    } catch (const std::exception& error) {
      failed(error);
    }
  }
}

void Coordinator::migrateIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                  const fs::path& repoDirectory,
                                  const DownloadProgressHandler& progressHandler) {
  // Held across the download: a second request must not resolve this one's backups.
  std::lock_guard lock(mutex_);
  const auto bundleNames = ModelNames::KokoroAne::requiredCoreMLModels();
  recoverInterruptedMigrations(repoDirectory, bundleNames);
  const auto legacy = bundlesNeedingMigration(repoDirectory, bundleNames);
  if (legacy.empty()) return;
  log(HubLogLevel::warning,
      "Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " +
          joined(legacy));

  std::vector<std::string> moved;
  for (const auto& name : legacy) {
    try {
      moveAside(repoDirectory / name, backupOf(repoDirectory, name));
    } catch (...) {
      restoreBackups(moved, repoDirectory);
      throw;
    }
    // Listed only once its move succeeded: restoreBackups deletes the bundle before it looks for a
    // backup, so listing one that never moved would destroy its only copy.
    moved.push_back(name);
  }
  try {
    ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaultConfig(),
                       progressHandler);
  } catch (...) {
    restoreBackups(moved, repoDirectory);
    throw;
  }
  std::vector<std::string> stillLegacy;
  for (const auto& name : moved) {
    if (!holdsMarker(repoDirectory / name)) stillLegacy.push_back(name);
  }
  // One bad replacement undoes the whole set: with three bundles moved and one unmarked, all three
  // old ones go back.
  if (!stillLegacy.empty()) {
    restoreBackups(moved, repoDirectory);
    throw KokoroAneError::downloadFailed(
        "Replacement bundles still lack FlexibleShapeInformation: " + joined(stillLegacy));
  }
  for (const auto& name : moved) {
    const auto backup = backupOf(repoDirectory, name);
    // The replacements have passed by now, so a failed deletion is only logged; the next run finds
    // the backup beside a marked bundle and tries again.
    try {
      FileManager::removeItem(backup);
    } catch (const std::exception& error) {
      log(HubLogLevel::warning, "Could not remove Kokoro ANE migration backup at " +
                                    backup.string() + ": " + errorDescription(error));
    }
  }
  log(HubLogLevel::info, "Kokoro ANE flexible-shape cache migration completed");
}

}  // namespace drovan
