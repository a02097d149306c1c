/*
 * Checks the replacement of cached model bundles that lack flexible-shape metadata by ones from a
 * loopback hub. The coordinator moves old bundles aside under a backup suffix, downloads new ones
 * and checks them, then removes the backups or, on failure, puts them back. Backups left over from
 * an interrupted run are settled first. The tests read the outcome from the bundles on disk, the
 * log records and the hub's requests. The coordinator is shared by the process, so one test has
 * two threads migrate at once.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "KokoroTestModels.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.h"
#include "TTS/Kokoro/KokoroAneResourceDownloader.h"
#include "TTS/Kokoro/KokoroAneStage.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace cache_migration_test {
namespace {

namespace fs = std::filesystem;
using Coordinator = KokoroAneModelCacheMigrationCoordinator;
using foundation::FileManager;

constexpr const char* kMigrationRepo = "DrovanInference/kokoro-82m-coreml";
// Appended to the full bundle name, so a backup sits beside its bundle in the same folder.
constexpr const char* kBackup = ".pre-flexible-shape-migration";

std::vector<std::string> bundleNames() {
  std::vector<std::string> names;
  for (auto stage : KokoroAneStages::allCases) {
    names.emplace_back(KokoroAneStages::bundleName(stage));
  }
  // The log and the error text list the bundles in sorted order, and the expected messages are
  // built from this list. Sorting also puts KokoroAlbert first.
  std::sort(names.begin(), names.end());
  return names;
}

// A bundle without "model.mil" counts as not marked; testing for the file first keeps the read
// from being tried on a missing one.
bool marked(const fs::path& bundle) {
  return FileManager::fileExists(bundle / "model.mil") &&
         FileManager::readFile(bundle / "model.mil").find("[FlexibleShapeInformation =") !=
             std::string::npos;
}

class KokoroAneModelCacheMigrationTest : public ::testing::Test {
 protected:
  fs::path models() const { return dir_.path() / "Models"; }
  fs::path repo() const { return models() / "kokoro-82m-coreml" / "ANE"; }
  // The local cache: every stage bundle (marked or legacy), "vocab.json" and the voice.
  void writeCache(bool flexibleShapes) {
    for (const auto& name : bundleNames())
      kokorotest::writeMarkedBundle(repo() / name, flexibleShapes);
    FileManager::writeFile(repo() / "vocab.json", kokorotest::vocabJson());
    FileManager::writeFile(repo() / "af_heart.bin", kokorotest::voiceBytes());
  }
  void serveHub(bool flexibleShapes) {
    kokorotest::writeHubRepository(dir_.path() / "hub", flexibleShapes);
    hub_.serveFolder(kMigrationRepo, dir_.path() / "hub");
  }
  void migrate() { Coordinator::shared().migrateIfNeeded(Repo::kokoroAne, models(), repo()); }
  // Counts matches from the start of the test, since the capture lives as long as the fixture. An
  // empty fragment is found in every message, so logged("") counts all records of the
  // coordinator's category.
  std::size_t logged(const std::string& fragment) {
    std::size_t n = 0;
    for (const auto& record : log_.records()) {
      n += record.category == Coordinator::logCategory &&
           record.message.find(fragment) != std::string::npos;
    }
    return n;
  }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    // Iterating a missing folder would throw, so no cache simply means no backups.
    if (!FileManager::isDirectory(repo())) return found;
    for (const auto& entry : fs::directory_iterator(repo())) {
      if (entry.path().filename().string().ends_with(kBackup)) found.push_back(entry.path());
    }
    return found;
  }

  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  oslog::LogCapture log_;
};

// Covers both quiet cases, a cache that doesn't exist and one whose bundles are all marked.
// Neither may log, contact the hub or leave a backup.
TEST_F(KokoroAneModelCacheMigrationTest, NothingHappensWithoutLegacyBundles) {
  migrate();  // no cache at all
  writeCache(true);
  migrate();
  EXPECT_EQ(logged(""), 0u);  // nothing under the coordinator's category
  EXPECT_TRUE(hub_.server.requests().empty());
  EXPECT_TRUE(backups().empty());
}

TEST_F(KokoroAneModelCacheMigrationTest, LegacyBundlesAreReplacedBeforeTheModelsAreChecked) {
  writeCache(false);
  fs::remove(repo() / "KokoroVocoder.mlmodelc" / "model.mil");  // unreadable counts as legacy
  serveHub(true);
  // Goes through the downloader instead of the coordinator, which shows that ensuring the models
  // also runs the migration.
  const auto folder =
      KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, models());
  EXPECT_EQ(folder, repo());
  for (const auto& name : bundleNames()) EXPECT_TRUE(marked(repo() / name)) << name;
  EXPECT_TRUE(backups().empty());
  std::string names;
  for (const auto& name : bundleNames()) names += (names.empty() ? "" : ", ") + name;
  EXPECT_EQ(
      logged("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + names),
      1u);
  EXPECT_EQ(logged("Kokoro ANE flexible-shape cache migration completed"), 1u);
}

// Three failures run one after another on the same cache. Each must leave it as it was, because
// the next step relies on finding complete legacy bundles again.
TEST_F(KokoroAneModelCacheMigrationTest, FailuresPutTheOldBundlesBack) {
  writeCache(false);
  const auto legacyText = FileManager::readFile(repo() / "KokoroAlbert.mlmodelc" / "model.mil");
  auto expectRestored = [&] {
    for (const auto& name : bundleNames()) {
      EXPECT_TRUE(FileManager::isDirectory(repo() / name)) << name;
      EXPECT_FALSE(marked(repo() / name)) << name;
    }
    // Comparing the text shows that the original bundle came back, not just some other legacy one.
    EXPECT_EQ(FileManager::readFile(repo() / "KokoroAlbert.mlmodelc" / "model.mil"), legacyText);
    EXPECT_TRUE(backups().empty());
  };

  // The hub does not have the repository.
  EXPECT_THROW(migrate(), platform::Error);
  expectRestored();

  // The replacements are legacy too.
  serveHub(false);
  try {
    migrate();
    ADD_FAILURE();
  } catch (const KokoroAneError& error) {
    // rfind with position 0 tests only for a prefix, so the rest of the bundle list doesn't matter
    // here.
    EXPECT_EQ(error.description().rfind("KokoroAne download failed: Replacement bundles still "
                                        "lack FlexibleShapeInformation: KokoroAlbert.mlmodelc, ",
                                        0),
              0u)
        << error.description();
  }
  expectRestored();

  // The second move aside fails: the first is moved back before the error.
  int moves = 0;
  // The mover is process-wide state, and this one refers to the local `moves`, so the previous
  // mover has to be put back before the test ends.
  const auto previous = Coordinator::setMoverForTesting([&](const fs::path& from,
                                                            const fs::path& to) {
    if (++moves == 2) {
      throw foundation::FileError(foundation::FileError::Code::fileWriteNoPermission, "no move");
    }
    FileManager::moveItem(from, to);
  });
  EXPECT_THROW(migrate(), foundation::FileError);
  Coordinator::setMoverForTesting(previous);
  // The count stays at 2 although the first bundle is moved back, so the restoring move does not
  // go through the replaceable mover.
  EXPECT_EQ(moves, 2);
  expectRestored();
}

// Three leftovers are set up side by side. Whether the bundle in place is complete and marked
// decides which copy survives, the bundle or its backup.
TEST_F(KokoroAneModelCacheMigrationTest, InterruptedRunsAreResolvedFirst) {
  writeCache(true);
  // A finished replacement next to its backup: the backup goes.
  kokorotest::writeMarkedBundle(repo() / (std::string("KokoroAlbert.mlmodelc") + kBackup), false);
  // A replacement never downloaded, and one half written: the backups come back.
  fs::rename(repo() / "KokoroTail_v2.mlmodelc",
             repo() / (std::string("KokoroTail_v2.mlmodelc") + kBackup));
  // This backup is marked, as is the renamed one above. Once both are back nothing counts as
  // legacy, so no download follows and the hub sees no request.
  kokorotest::writeMarkedBundle(repo() / (std::string("KokoroNoise_v2.mlmodelc") + kBackup), true);
  fs::remove(repo() / "KokoroNoise_v2.mlmodelc" / "model.mil");

  migrate();
  EXPECT_TRUE(backups().empty());
  for (const auto& name : bundleNames()) EXPECT_TRUE(marked(repo() / name)) << name;
  EXPECT_EQ(logged("Recovered interrupted Kokoro ANE cache migration for KokoroTail_v2.mlmodelc"),
            1u);
  EXPECT_EQ(logged("Recovered interrupted Kokoro ANE cache migration for KokoroNoise_v2.mlmodelc"),
            1u);
  // Removing the backup of a finished replacement is not a recovery and is not logged as one.
  EXPECT_EQ(logged("KokoroAlbert"), 0u);
  EXPECT_TRUE(hub_.server.requests().empty());
}

// A second request while the first waits for its download must not treat the first's
// backups as an interrupted run.
TEST_F(KokoroAneModelCacheMigrationTest, MigrationsRunOneAtATime) {
  writeCache(false);
  serveHub(true);
  std::promise<void> release;
  // A shared future lets any number of requests for the held file wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::once_flag once;
  const std::string held =
      "/" + std::string(kMigrationRepo) + "/resolve/main/ANE/KokoroAlbert.mlmodelc/model.mil";
  const auto body =
      FileManager::readFile(dir_.path() / "hub" / "ANE" / "KokoroAlbert.mlmodelc" / "model.mil");
  hub_.server.routeHandler(held, [&](const testsupport::RecordedRequest&) {
    // A promise can be set only once and a second set_value would throw, so call_once guards
    // against the file being requested again.
    std::call_once(once, [&] { holding.set_value(); });
    released.wait();
    return testsupport::ScriptedResponse::file(body);
  });

  auto first = std::async(std::launch::async, [&] { migrate(); });
  // From here the first run is known to be inside its download, with its backups in place.
  // Starting the second run earlier would leave the order to chance.
  holding.get_future().wait();
  auto second = std::async(std::launch::async, [&] { migrate(); });
  // A timeout is the wanted result: the second run is still blocked after 300 ms.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(backups().empty());  // the first's backups are untouched meanwhile
  // The release must come before the two get() calls, or the first run would wait for the hub's
  // answer forever.
  release.set_value();
  first.get();
  second.get();

  EXPECT_EQ(logged("Recovered interrupted"), 0u);
  // Only the first run completes a migration. The second finds marked bundles and has nothing to
  // do.
  EXPECT_EQ(logged("migration completed"), 1u);
  EXPECT_TRUE(backups().empty());
  for (const auto& name : bundleNames()) EXPECT_TRUE(marked(repo() / name)) << name;
}

}  // namespace
}  // namespace cache_migration_test
}  // namespace drovan
