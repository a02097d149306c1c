/*
 * Drives ModelHub through its entry points against a loopback hub and checks the results on disk,
 * in the requests received and in the log. Most tests fill source(), publish it with serveFolder
 * as tree listings and file routes, and then download or load into models(), which plays the
 * cache. Counting requests is the main way to prove that something came from the cache or was
 * refused early. Several tests change process-wide settings such as the offline flag, the size
 * bound or environment variables, so they must not run side by side in one process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "HubTestSupport.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/DownloadSizeLimit.h"
#include "cryptokit/SHA256.h"
#include "dispatch/TaskGroup.h"
#include "foundation/FileError.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using testsupport::ScriptedResponse;

// Serves a local folder as a hub repository: tree listings (with SHA-256 ids) and files.
void serveFolder(testsupport::LoopbackHttpServer& server, const std::string& repo,
                 const std::string& revision, const fs::path& source) {
  // The function calls itself for sub-folders, which a plain auto lambda cannot do by name. It
  // captures by reference and is used only within serveFolder, so the references stay valid.
  std::function<void(const fs::path&, const std::string&)> serve = [&](const fs::path& dir,
                                                                       const std::string& rel) {
    nlohmann::json entries = nlohmann::json::array();
    std::vector<fs::directory_entry> items{fs::directory_iterator(dir), fs::directory_iterator()};
    // Directory iteration has no defined order; sorting makes the listing the same on each run.
    std::sort(items.begin(), items.end());
    for (const auto& item : items) {
      const std::string p = (rel.empty() ? "" : rel + "/") + item.path().filename().string();
      if (item.is_directory()) {
        entries.push_back({{"type", "directory"}, {"path", p}});
        serve(item.path(), p);
      } else {
        const std::string body = foundation::FileManager::readFile(item.path());
        entries.push_back({{"type", "file"},
                           {"path", p},
                           {"size", body.size()},
                           {"lfs", {{"oid", cryptokit::SHA256::hash(body)}}}});
        server.route("/" + repo + "/resolve/" + revision + "/" + p, ScriptedResponse::file(body));
      }
    }
    // Every folder gets a listing of its own with just its direct entries, and paths relative to
    // the repository root. For the folder "voices" at revision "main" the route ends in
    // /tree/main/voices.
    server.route("/api/models/" + repo + "/tree/" + revision + (rel.empty() ? "" : "/" + rel),
                 ScriptedResponse::file(entries.dump()));
  };
  serve(source, "");
}

// Writes a real, very small model that multiplies four floats by 2, so that tests of loading have
// something the loader accepts.
void writeModel(const fs::path& folder) {
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {1, 4});
  w.output("y", w.op("mul", {{"x", x}, {"y", w.constant({2, 2, 2, 2}, {1, 4})}}));
  w.write(folder);
}

class ModelHubDownloadTest : public ::testing::Test {
 protected:
  testing::HubFixture hub;
  fs::path source() const { return hub.temp.path() / "hub"; }
  fs::path models() const { return hub.temp.path() / "models"; }
  // Counts file downloads only. Listings go to /tree/ paths and are not included, so 0 means that
  // no file content was asked for.
  std::size_t fileRequests() const {
    std::size_t n = 0;
    for (const auto& r : hub.server.requests()) n += r.path.find("/resolve/") != std::string::npos;
    return n;
  }
};

const std::string kVadModel = ModelNames::VAD::sileroVadFile;

TEST_F(ModelHubDownloadTest, LoadsFromTheHubThenFromTheCacheOffline) {
  writeModel(source() / kVadModel);
  std::ofstream(source() / "config.json") << "{}";
  fs::create_directories(source() / "other");
  // Published but not part of the required model, so a load must leave it out. The config.json at
  // the root is fetched although it is not named in the call.
  std::ofstream(source() / "other" / "big.bin") << "not wanted";
  serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());

  std::vector<DownloadProgress> reports;
  std::mutex m;
  auto loaded =
      ModelHub::loadModels(Repo::vad, {kVadModel}, models(), coreml::MLComputeUnits::cpuOnly, {},
                           DownloadConfig::defaultConfig(), [&](const DownloadProgress& p) {
                             // The lock guards the vector in case progress is reported from
                             // several threads.
                             std::lock_guard lock(m);
                             reports.push_back(p);
                           });
  ASSERT_EQ(loaded.count(kVadModel), 1u);
  EXPECT_TRUE(fs::exists(models() / "silero-vad" / "config.json"));
  EXPECT_FALSE(fs::exists(models() / "silero-vad" / "other"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().phase().kind, DownloadPhase::Kind::listing);
  EXPECT_EQ(reports.back().fractionCompleted(), 1.0);
  // The completed fraction may stand still between reports but must not go backwards, even when
  // several files are in progress.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].fractionCompleted(), reports[i - 1].fractionCompleted());
  }

  // With the hub offline and the request count unchanged, the second load can have used nothing
  // but the files on disk.
  const auto requestsBefore = hub.server.requests().size();
  ModelHub::setOfflineMode(true);
  EXPECT_EQ(ModelHub::loadModels(Repo::vad, {kVadModel}, models(), coreml::MLComputeUnits::cpuOnly)
                .size(),
            1u);
  EXPECT_EQ(hub.server.requests().size(), requestsBefore);
}

TEST_F(ModelHubDownloadTest, CorruptBundleIsDeletedFetchedAgainAndLoaded) {
  writeModel(source() / kVadModel);
  serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());
  // A cached bundle that passes the presence check but cannot be loaded.
  const fs::path cached = models() / "silero-vad" / kVadModel;
  fs::create_directories(cached);
  // This file is enough for the bundle to count as present, so the damage shows up first when the
  // model is loaded. That is the path that deletes the bundle and fetches it again.
  std::ofstream(cached / "coremldata.bin") << "garbage";
  testing::LogCapture log;
  auto loaded =
      ModelHub::loadModels(Repo::vad, {kVadModel}, this->models(), coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(log.contains("First load failed: "));
  EXPECT_TRUE(log.contains("Deleting " + kVadModel + " and re-downloading\u2026"));

  // Offline, the same failure keeps the cache.
  fs::remove_all(cached);
  fs::create_directories(cached);
  std::ofstream(cached / "coremldata.bin") << "garbage";
  ModelHub::setOfflineMode(true);
  // Offline there is no replacement to be had, so deleting the bundle would just lose data. The
  // load fails and the files stay.
  EXPECT_ANY_THROW(ModelHub::loadModels(Repo::vad, {kVadModel}, this->models(),
                                        coreml::MLComputeUnits::cpuOnly));
  EXPECT_TRUE(fs::exists(cached / "coremldata.bin"));
}

TEST_F(ModelHubDownloadTest, UnsafeListedPathsTouchNothingOutsideTheCache) {
  // The diarizer's revision is pinned, so an unmarked folder goes through adoption, which
  // deletes whatever fails verification.
  const std::string revision = Repo(Repo::diarizer).revision();
  const fs::path victim = hub.temp.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  const fs::path folder = models() / "speaker-diarization";
  fs::create_directories(folder);
  // This file is in the cache but not in the listing, so adoption has to remove it. It shows that
  // the clean-up did run while victim.txt was left alone.
  std::ofstream(folder / "stale.json") << "old";
  const std::string listing =
      R"([{"type":"file","path":"../../victim.txt","size":8},{"type":"file","path":"/etc/passwd","size":8}])";
  hub.server.route("/api/models/DrovanInference/speaker-diarization-coreml/tree/" + revision,
                   ScriptedResponse::file(listing));
  // One listed path climbs out of the folder with "..", the other is absolute. Either would end up
  // outside the cache, so the download is refused before any file is requested.
  EXPECT_THROW(ModelHub::download(Repo::diarizer, models()), foundation::FileError);
  EXPECT_EQ(foundation::FileManager::readFile(victim), "precious");
  EXPECT_EQ(fileRequests(), 0u);
  EXPECT_FALSE(fs::exists(folder / "stale.json"));  // unlisted, removed inside the folder

  // The sub-folder given by the caller is held to the same rule as listed paths.
  EXPECT_THROW(ModelHub::download(Repo::kokoro, "../outside", models()), foundation::FileError);
}

TEST_F(ModelHubDownloadTest, EmptyFileThatCannotBeCreatedIsAFailure) {
  // 300 characters are more than the 255 bytes common file systems allow for a name. With a listed
  // size of 0, creating the file is the step that has to fail, and the error must reach the
  // caller.
  const std::string longName(300, 'n');
  hub.server.route(
      "/api/models/DrovanInference/silero-vad-coreml/tree/main",
      ScriptedResponse::file(R"([{"type":"file","path":")" + longName + R"(.json","size":0}])"));
  EXPECT_THROW(ModelHub::download(Repo::vad, models()), foundation::FileError);
}

TEST_F(ModelHubDownloadTest, AListedSizeBeyondTheFreeSpaceIsRefusedBeforeWriting) {
  // A petabyte: no test machine has it free.
  const std::string tree = "/api/models/DrovanInference/silero-vad-coreml/tree/main";
  // The root listing names just the bundle folder; the huge file appears in the folder's own
  // listing, so the size check must also cover files found further down.
  hub.server.route(
      tree, ScriptedResponse::file(R"([{"type":"directory","path":")" + kVadModel + R"("}])"));
  hub.server.route(tree + "/" + kVadModel,
                   ScriptedResponse::file(R"([{"type":"file","path":")" + kVadModel +
                                          R"(/weight.bin","size":1125899906842624}])"));
  try {
    ModelHub::download(Repo::vad, models());
    FAIL() << "downloaded";
  } catch (const foundation::FileError& e) {
    EXPECT_EQ(e.kind(), foundation::FileError::Code::fileWriteOutOfSpace);
    // The message has to name the file, so that a user can see which one did not fit.
    EXPECT_NE(e.description().find("weight.bin"), std::string::npos) << e.description();
  }
  EXPECT_EQ(fileRequests(), 0u);
  // Folders may have been created by then, but no regular file, not even an empty partial.
  for (const auto& entry : fs::recursive_directory_iterator(models()))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST_F(ModelHubDownloadTest, SubfolderDownloadRunsAtMostTheConfiguredWidth) {
  testing::LogCapture log;
  std::atomic<int> running{0}, peak{0};
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    const std::string p = "voices/v" + std::to_string(i) + ".bin";
    entries.push_back({{"type", "file"}, {"path", p}, {"size", 4}});
    // The handler runs once per file request and keeps track of how many are open at the same
    // time.
    hub.server.routeHandler("/DrovanInference/kokoro-82m-coreml/resolve/main/" + p,
                            [&](const testsupport::RecordedRequest&) {
                              const int now = ++running;
                              int seen = peak.load();
                              // Raises peak to now unless another thread has already set it
                              // higher. A failed exchange reloads seen, so the loop ends as soon
                              // as peak is at least now.
                              while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                              }
                              // Holds each request open long enough for others to overlap with it;
                              // otherwise even a parallel download might show a peak of 1.
                              std::this_thread::sleep_for(std::chrono::milliseconds(60));
                              --running;
                              return ScriptedResponse::file("data");
                            });
  }
  // A listed folder that the skip function turns down. Not even its listing may be requested,
  // which the last check on the first run confirms.
  entries.push_back({{"type", "directory"}, {"path", "voices/skipped"}});
  hub.server.route("/api/models/DrovanInference/kokoro-82m-coreml/tree/main/voices",
                   ScriptedResponse::file(entries.dump()));
  const auto skip = [](const std::string& p) { return p == "voices/skipped"; };
  ModelHub::download(Repo::kokoro, "voices", models(), DownloadConfig(30, 1, 60, 4), {}, skip);
  // The upper bound is the width given in the config. The lower bound shows that the downloads did
  // overlap and did not simply run one by one.
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);
  EXPECT_TRUE(fs::exists(models() / "voices" / "v9.bin"));
  EXPECT_TRUE(log.contains("Downloaded 5/10 voices files"));
  EXPECT_TRUE(log.contains("Downloaded 10/10 voices files"));
  EXPECT_TRUE(
      hub.server.requests("/api/models/DrovanInference/kokoro-82m-coreml/tree/main/voices/skipped")
          .empty());

  // A second run over the complete folder fetches nothing.
  const auto before = fileRequests();
  // The width is 0 this time, and the call still has to return normally with the folder complete.
  ModelHub::download(Repo::kokoro, "voices", models(), DownloadConfig(30, 1, 60, 0), {}, skip);
  EXPECT_EQ(fileRequests(), before);
}

TEST_F(ModelHubDownloadTest, FolderLockKeyCoversInnerFoldersAndLinks) {
  const fs::path folder = models() / "x";
  fs::create_directories(folder / "sub");
  fs::create_directory_symlink(folder, hub.temp.path() / "link-to-x");
  struct Case {
    const char* name;
    fs::path other;
    bool excluded;
  };
  // Two folders exclude each other when one is the other or contains it, after links and "." are
  // resolved. The last row shows that names are compared whole: "x2" starts with "x" but is not
  // inside it.
  const Case cases[] = {
      {"same folder spelt differently", models() / "." / "x" / "", true},
      {"a folder inside", folder / "sub", true},
      {"a folder inside that does not exist yet", folder / "new" / "deeper", true},
      {"the folder around it", models(), true},
      {"through a link", hub.temp.path() / "link-to-x", true},
      {"inside, through a link", hub.temp.path() / "link-to-x" / "sub", true},
      {"a sibling", models() / "y", false},
      {"a sibling sharing its name's start", models() / "x2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> entered{false};
    // Declared outside the block because an excluded contender can finish only after both locks
    // are released at the block's end; joining it inside would deadlock.
    std::thread contender;
    {
      ModelHub::FolderLock first(folder);
      ModelHub::FolderLock again(folder / "sub");  // re-entrant on the holding thread
      contender = std::thread([&] {
        ModelHub::FolderLock lock(c.other);
        entered = true;
      });
      if (c.excluded) {
        // Gives the contender time to get in if the lock did not hold it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(entered.load());
      } else {
        // Joined while the locks are still held, so returning from here already proves that an
        // unrelated folder does not wait.
        contender.join();
        EXPECT_TRUE(entered.load());
      }
    }
    if (contender.joinable()) contender.join();
    EXPECT_TRUE(entered.load());
  }
}

// Two operations on one folder through the hub's entry points: while the first is held (its
// listing kept open by the hub, or its load step waiting), the second neither ends nor sends a
// request; released, both succeed.
TEST_F(ModelHubDownloadTest, OperationsOnOneFolderTakeTurns) {
  writeModel(source() / kVadModel);
  std::ofstream(source() / "config.json") << "{}";
  fs::create_directories(source() / "voices");
  std::ofstream(source() / "voices" / "a.bin") << "voice";
  serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());
  serveFolder(hub.server, "DrovanInference/kokoro-82m-coreml", "main", source());

  // Stops the first operation at a chosen point: the operation calls wait, and the test sees
  // reached turn true and later calls release.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> reached{false};
    void wait() {
      // Set before blocking, because the test thread polls this flag to learn that the first
      // operation now holds the folder.
      reached = true;
      std::unique_lock lock(mutex);
      // The 20-second limit lets the operation go on if release is not called, so that a failure
      // does not leave the thread blocked for good.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
    void release() {
      std::lock_guard lock(mutex);
      open = true;
      cv.notify_all();
    }
  };
  using Operation = std::function<void(Gate&)>;
  const std::string vadListing = "/api/models/DrovanInference/silero-vad-coreml/tree/main";
  const std::string voicesListing =
      "/api/models/DrovanInference/kokoro-82m-coreml/tree/main/voices";
  // The first listing request of `path` waits at the gate; later ones are answered at once.
  const auto holdFirstListing = [&](const std::string& path, Gate& gate) {
    // Shared with the handler, which goes on living in the server after this lambda has returned.
    auto served = std::make_shared<std::atomic<int>>(0);
    hub.server.routeHandler(path, [&, path, served](const testsupport::RecordedRequest&) {
      nlohmann::json entries = nlohmann::json::array();
      const fs::path dir = path == voicesListing ? source() / "voices" : source();
      for (const auto& item : fs::directory_iterator(dir)) {
        const std::string rel =
            (path == voicesListing ? "voices/" : "") + item.path().filename().string();
        if (item.is_directory()) {
          entries.push_back({{"type", "directory"}, {"path", rel}});
        } else {
          entries.push_back({{"type", "file"}, {"path", rel}, {"size", fs::file_size(item)}});
        }
      }
      // The counter goes up on every request, so exactly one of them, the first, sees 0 and waits.
      if ((*served)++ == 0) gate.wait();
      return ScriptedResponse::file(entries.dump());
    });
  };
  const auto load = [this] {
    EXPECT_EQ(
        ModelHub::loadModels(Repo::vad, {kVadModel}, models(), coreml::MLComputeUnits::cpuOnly)
            .size(),
        1u);
  };
  const auto download = [this] { ModelHub::download(Repo::vad, models()); };
  const auto downloadVoices = [this] {
    ModelHub::download(Repo::kokoro, "voices", models() / "kokoro");
  };
  struct Case {
    const char* name;
    bool cached;              // whether the folders are complete when the first one starts
    std::string heldListing;  // empty: the first operation's load step holds it
    Operation first;
    std::function<void()> second;
  };
  // The rows with a held listing work even on a complete cache because a download asks for the
  // listing again each time; that request is where the first operation is stopped.
  const Case cases[] = {
      {"a download and a load", true, vadListing, [&](Gate&) { download(); }, load},
      {"two downloads", true, vadListing, [&](Gate&) { download(); }, download},
      {"a load that downloads and a download", false, vadListing, [&](Gate&) { load(); }, download},
      {"two sub-folder downloads", true, voicesListing, [&](Gate&) { downloadVoices(); },
       downloadVoices},
      {"a load with recovery and a download", true, "",
       [&](Gate& gate) {
         int calls = 0;
         const std::function<int()> step = [&] {
           // The first call fails as if the files were damaged, which makes loadWithRecovery renew
           // the folder and call the step again. The second call then waits at the gate with the
           // folder still held.
           if (++calls == 1) throw std::runtime_error("damaged");
           gate.wait();  // the second load, after the folder was renewed
           return 7;
         };
         EXPECT_EQ(ModelHub::loadWithRecovery(Repo::vad, models(), {"config.json"}, std::nullopt,
                                              DownloadConfig::defaultConfig(), {}, step),
                   7);
       },
       download},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from an empty cache, so a row does not depend on what the one before it
    // downloaded.
    fs::remove_all(models());
    if (c.cached) {
      // Filled before the holding handler is installed, so these requests are not mistaken for the
      // first one.
      download();
      downloadVoices();
    }
    Gate gate;
    if (!c.heldListing.empty()) holdFirstListing(c.heldListing, gate);
    std::thread first([&] { c.first(gate); });
    while (!gate.reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken once the first operation is known to be at the gate, so a later rise could come only
    // from the second operation.
    const auto requestsWhileHeld = hub.server.requests().size();
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
      c.second();
      secondDone = true;
    });
    // Time for the second operation to finish or send something if it were not being held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(secondDone.load());
    EXPECT_EQ(hub.server.requests().size(), requestsWhileHeld);
    gate.release();
    first.join();
    second.join();
    EXPECT_TRUE(secondDone.load());
    // Restores the normal listings. The handler refers to this round's gate, which is gone when
    // the round ends, so it must not stay installed.
    serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());
    serveFolder(hub.server, "DrovanInference/kokoro-82m-coreml", "main", source());
  }
}

// loadWithRecovery holds the folder while its step runs, and here the step starts tasks that load
// from the same folder. They must be let in as part of the holder's work, or the step would wait
// for tasks that wait for the step.
TEST_F(ModelHubDownloadTest, LoadStepMayHandSameFolderWorkToItsChildTasks) {
  writeModel(source() / kVadModel);
  std::ofstream(source() / "config.json") << "{}";
  serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());
  ModelHub::download(Repo::vad, models());
  const std::function<std::size_t()> step = [this] {
    dispatch::TaskGroup<std::size_t> group(2);
    for (int i = 0; i < 2; ++i) {
      group.addTask([this] {
        return ModelHub::loadModels(Repo::vad, {kVadModel}, models(),
                                    coreml::MLComputeUnits::cpuOnly)
            .size();
      });
    }
    std::size_t loaded = 0;
    for (auto n : group.waitForAll()) loaded += n;
    return loaded;
  };
  // Runs on a thread of its own so that this one can give up after 30 seconds.
  auto task = std::async(std::launch::async, [&] {
    return ModelHub::loadWithRecovery(Repo::vad, models(), {"config.json"}, std::nullopt,
                                      DownloadConfig::defaultConfig(), {}, step);
  });
  if (task.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // A deadlock cannot be unwound; end the program rather than hang the suite.
    std::fprintf(stderr, "The load step's child tasks never entered the folder\n");
    std::_Exit(1);
  }
  // Each of the two child tasks loads one model.
  EXPECT_EQ(task.get(), 2u);
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

// An error that states for itself whether the cache is to be kept. With the same text and code in
// both forms, the answer of preservesModelCache is the sole difference.
struct OutsideCacheError : platform::Error, ModelCachePreservingError {
  explicit OutsideCacheError(bool preserve)
      : platform::Error("T", 1, "disk full"), preserve_(preserve) {}
  bool preservesModelCache() const override { return preserve_; }
  bool preserve_;
};

// A damaged cache whose fresh copy cannot be fetched: the error names the load failure first,
// then the failed fetch. A failure that never had files on disk stays the fetch's own error.
TEST_F(ModelHubDownloadTest, DamagedCacheThatCannotBeFetchedAgainReportsTheLoadFailure) {
  // The hub lists nothing: every listing and file is missing.
  const fs::path folder = models() / "silero-vad";
  const fs::path cached = folder / kVadModel;
  // Rebuilds a cache in which everything needed seems to be present, so the operation gets as far
  // as loading. Called before each case because the failed recovery may have removed files.
  auto damage = [&] {
    fs::remove_all(folder);
    fs::create_directories(cached);
    std::ofstream(cached / "coremldata.bin") << "garbage";
    std::ofstream(folder / "config.json") << "{}";
  };
  // Turns the outcome into text to compare. Other exception types and a normal return get texts of
  // their own, so neither can pass for the expected error.
  auto descriptionOf = [](const auto& call) -> std::string {
    try {
      call();
    } catch (const platform::Error& e) {
      return e.description();
    } catch (const std::exception& e) {
      return std::string("not a platform error: ") + e.what();
    }
    return "no error";
  };

  damage();
  const std::string named = descriptionOf([&] {
    ModelHub::loadModels(Repo::vad, {kVadModel}, models(), coreml::MLComputeUnits::cpuOnly);
  });
  // The load failure has to come first, with the model named without its extension.
  EXPECT_TRUE(
      named.starts_with("Error loading model \"" + fs::path(kVadModel).stem().string() + "\": "))
      << named;
  EXPECT_NE(named.find("fetching it again failed: "), std::string::npos) << named;

  damage();
  std::function<int()> load = []() -> int { throw std::runtime_error("bad model header"); };
  const std::string recovered = descriptionOf([&] {
    ModelHub::loadWithRecovery(Repo::vad, models(), {"config.json"}, std::nullopt,
                               DownloadConfig::defaultConfig(), {}, load);
  });
  // loadWithRecovery does not know a model name, so the load step's own message stands at the
  // front and the fetch failure follows in brackets.
  EXPECT_TRUE(recovered.starts_with("bad model header (")) << recovered;
  EXPECT_NE(recovered.find("fetching it again failed: "), std::string::npos) << recovered;

  // Nothing cached: the failed fetch alone, as before.
  fs::remove_all(folder);
  const std::string fetchOnly = descriptionOf([&] {
    ModelHub::loadModels(Repo::vad, {kVadModel}, models(), coreml::MLComputeUnits::cpuOnly);
  });
  EXPECT_EQ(fetchOnly.find("fetching it again"), std::string::npos) << fetchOnly;
  // Finding "no error" at position 0 would mean that the call returned normally, so this makes
  // sure it did throw.
  EXPECT_NE(fetchOnly.find("no error"), 0u);
}

// A request timeout of 0 or less puts no limit on a request, and so does one that is no number:
// every entry takes such a configuration and fetches what it needs, even from a hub that is slow
// to answer. A limit that short would have timed the answer out (the last case).
TEST_F(ModelHubDownloadTest, TimeoutOfZeroOrLessOrNoNumberIsNoLimit) {
  writeModel(source() / kVadModel);
  std::ofstream(source() / "config.json") << "{}";
  fs::create_directories(source() / "voices");
  std::ofstream(source() / "voices" / "af.bin") << "voice";
  serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());
  serveFolder(hub.server, "DrovanInference/kokoro-82m-coreml", "main", source());
  auto late = ScriptedResponse::file("{}");
  // Headers arrive 150 ms late. Under an unlimited timeout that is harmless; a 0 taken literally
  // would have expired by then.
  late.delayBeforeHeaders = std::chrono::milliseconds(150);
  hub.server.route("/DrovanInference/silero-vad-coreml/resolve/main/config.json", late);
  int loads = 0;
  std::function<int()> load = [&] { return ++loads; };
  for (const double timeout : {0.0, -1.0, std::nan("")}) {
    SCOPED_TRACE(timeout);
    // The cache is cleared before the next entry point, so that each has to go to the hub and
    // cannot succeed from files fetched before.
    fs::remove_all(models());
    const DownloadConfig unlimited(timeout, 1048576, 120, 4);
    EXPECT_EQ(ModelHub::loadModels(Repo::vad, {kVadModel}, models(),
                                   coreml::MLComputeUnits::cpuOnly, std::nullopt, unlimited)
                  .size(),
              1u);
    fs::remove_all(models());
    // The step returns the raised counter, and gtest takes loads by reference, so the two are
    // compared after the call has run. In the three rounds both are 1, 2 and 3.
    EXPECT_EQ(ModelHub::loadWithRecovery(Repo::vad, models(), {"config.json"}, std::nullopt,
                                         unlimited, {}, load),
              loads);
    fs::remove_all(models());
    ModelHub::download(Repo::vad, models(), std::nullopt, {}, unlimited);
    EXPECT_TRUE(fs::exists(models() / "silero-vad" / "config.json"));
    ModelHub::download(Repo::kokoro, "voices", models(), unlimited);
    EXPECT_EQ(foundation::FileManager::readFile(models() / "voices" / "af.bin"), "voice");
  }
  // Three rounds with one load each: no round needed a second try.
  EXPECT_EQ(loads, 3);
  // 0.02 seconds is 20 ms, far less than the 150 ms the server takes to answer for config.json.
  const DownloadConfig short_(0.02, 1048576, 120, 1);
  fs::remove_all(models());
  EXPECT_ANY_THROW(ModelHub::download(Repo::vad, models(), std::nullopt, {}, short_));
}

// A file the listing gives no size for is still bounded: a hub sending it endlessly fails it
// with the size error once the body passes the bound, every attempt, and leaves no partial.
TEST(ModelHubUnlistedSizeTest, AnEndlessBodyWithoutAListedSizeStopsAtTheBound) {
  foundation::TemporaryDirectory temp;
  // 256 * 1024 is the 262144 named in the expected message. The bound is process-wide and is put
  // back at the end.
  const auto previousBound = DownloadSizeLimit::setForTesting(256 * 1024);
  testsupport::LoopbackHub hub(testsupport::LoopbackHub::Mode::oversizedWithoutSizes);
  fs::create_directories(temp.path() / "hub" / "voices");
  std::ofstream(temp.path() / "hub" / "voices" / "af.bin") << "voice";
  hub.serveFolder("DrovanInference/kokoro-82m-coreml", temp.path() / "hub");
  try {
    ModelHub::download(Repo::kokoro, "voices", temp.path() / "models",
                       DownloadConfig::defaultConfig());
    ADD_FAILURE() << "downloaded";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
    EXPECT_NE(error.message().find("size mismatch (expected at most 262144 bytes for a file "
                                   "without a listed size, got more)"),
              std::string::npos)
        << error.description();
  }
  EXPECT_GE(hub.fileRequests(), 1u);
  // 32 MiB per request leaves ample room above the 256 KiB bound for data already on its way when
  // the client stops, yet it still shows that each transfer was cut off.
  EXPECT_LT(hub.server.bytesSent(), hub.fileRequests() * (std::uint64_t{32} << 20));
  for (const auto& entry : fs::recursive_directory_iterator(temp.path() / "models")) {
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
  }
  DownloadSizeLimit::setForTesting(previousBound);
}

TEST_F(ModelHubDownloadTest, LoadWithRecoveryDeletesOnlyWhenTheCacheMayBeToBlame) {
  writeModel(source() / kVadModel);
  std::ofstream(source() / "config.json") << "{}";
  serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());
  const fs::path folder = models() / "silero-vad";
  const ModelHub::NameSet required{"config.json"};
  struct Case {
    const char* name;
    std::exception_ptr firstError;
    bool recovered;
  };
  // The first three errors say nothing against the files: one asks for the cache to be kept, one
  // is a passing network fault and one is a cancellation. The last two may come from damaged
  // files, so they lead to a fresh download.
  const Case cases[] = {
      {"preserving", std::make_exception_ptr(OutsideCacheError(true)), false},
      {"transient", std::make_exception_ptr(DownloadError::stalled("x", 1)), false},
      {"cancelled", std::make_exception_ptr(platform::CancellationError()), false},
      {"not preserving", std::make_exception_ptr(OutsideCacheError(false)), true},
      {"corrupt", std::make_exception_ptr(std::runtime_error("bad model")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the folder gone, each row begins with a download, and the load step then meets a
    // complete folder.
    fs::remove_all(folder);
    testing::LogCapture log;
    int calls = 0;
    std::function<int()> load = [&]() -> int {
      if (++calls == 1) {
        // Left in the folder by the first load. Whether it is still there afterwards tells if the
        // folder was deleted and fetched again.
        std::ofstream(folder / "marker-of-first-load") << "x";
        std::rethrow_exception(c.firstError);
      }
      return 42;
    };
    if (c.recovered) {
      EXPECT_EQ(ModelHub::loadWithRecovery(Repo::vad, models(), required, std::nullopt,
                                           DownloadConfig::defaultConfig(), {}, load),
                42);
      EXPECT_FALSE(fs::exists(folder / "marker-of-first-load"));  // the folder was renewed
      EXPECT_TRUE(log.contains("First load failed: "));
      EXPECT_TRUE(log.contains("Deleting cache and re-downloading\u2026"));
    } else {
      EXPECT_ANY_THROW(ModelHub::loadWithRecovery(Repo::vad, models(), required, std::nullopt,
                                                  DownloadConfig::defaultConfig(), {}, load));
      EXPECT_TRUE(fs::exists(folder / "marker-of-first-load"));
      // The error goes straight to the caller, without a second call of the load step.
      EXPECT_EQ(calls, 1);
      EXPECT_FALSE(log.contains("Deleting cache"));
    }
  }
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

// A full-sized partial is normally accepted without a request, so the digest is what has to catch
// the wrong bytes.
TEST_F(ModelHubDownloadTest, CompletePartialWithTheWrongDigestIsFetchedAgain) {
  // A partial file of the listed size from an earlier run, whose bytes are not the listed ones.
  const std::string body = "{\"good\":1}";
  writeModel(source() / kVadModel);
  std::ofstream(source() / "config.json") << body;
  serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());
  const fs::path folder = models() / "silero-vad";
  fs::create_directories(folder);
  // The body is 10 bytes long, and so are these ten x's; by size and sidecar this looks like a
  // finished transfer.
  std::ofstream(folder / "config.json.partial") << std::string(body.size(), 'x');
  std::ofstream(folder / "config.json.partial.etag") << "\"v1\"";
  ModelHub::download(Repo::vad, models());
  EXPECT_EQ(testing::readAll(folder / "config.json"), body);
  EXPECT_FALSE(fs::exists(folder / "config.json.partial"));
  // Exactly one request: checking the old partial needs none, and the new copy is right the first
  // time.
  EXPECT_EQ(
      hub.server.requests("/DrovanInference/silero-vad-coreml/resolve/main/config.json").size(),
      1u);
}

TEST_F(ModelHubDownloadTest, LoadFailureDiagnosisComparesLocalAndPublishedSizes) {
  const std::string listing =
      R"([{"type":"file","path":"ANE/b.bin","size":10},{"type":"file","path":"ANE/a.bin","size":5},)"
      R"({"type":"file","path":"ANE/empty.txt","size":0},{"type":"file","path":"ANE/c.bin","size":3}])";
  const std::string route = "/api/models/DrovanInference/kokoro-82m-coreml/tree/main/ANE";
  const fs::path folder = models() / "kokoro-82m-coreml" / "ANE";
  // not-published.bin is missing from the listing, so there is no size to compare it with and it
  // is left out. That leaves the 4 files counted in the second message.
  const ModelHub::NameSet required{"a.bin", "b.bin", "c.bin", "empty.txt", "not-published.bin"};
  fs::create_directories(folder);
  std::ofstream(folder / "a.bin") << "ab";      // 2 of 5 bytes
  std::ofstream(folder / "c.bin") << "longer";  // larger than published: fine
  hub.server.route(route, ScriptedResponse::file(listing));
  {
    testing::LogCapture log;
    ModelHub::diagnoseLoadFailure(Repo::kokoroAne, models(), required);
    // b.bin is absent and counts as 0 of 10 bytes. empty.txt is absent too, but 0 is not less than
    // its published 0. The names appear in order, a.bin before b.bin, although the listing has
    // them the other way round.
    EXPECT_TRUE(log.contains(
        "Load still failing and 2 kokoro-82m-coreml/ANE file(s) are smaller than their published "
        "HuggingFace size \u2014 the cache is truncated; clear it (ModelHub.clearCache) and "
        "re-download: a.bin (2/5 bytes), b.bin (0/10 bytes)"));
  }
  // Now a.bin has 5 of 5 bytes and b.bin 10 of 10, so no required file is smaller than published.
  std::ofstream(folder / "a.bin") << "abcde";
  std::ofstream(folder / "b.bin") << "0123456789";
  {
    testing::LogCapture log;
    ModelHub::diagnoseLoadFailure(Repo::kokoroAne, models(), required);
    EXPECT_TRUE(log.contains(
        "Load still failing but all 4 required kokoro-82m-coreml/ANE files match their published "
        "HuggingFace sizes \u2014 the download is intact"));
  }
  hub.server.route(route, ScriptedResponse::withStatus(500));
  {
    testing::LogCapture log;
    // The diagnosis runs after a load has already failed, so its own failure is logged and not
    // thrown; it would otherwise hide the real error.
    ModelHub::diagnoseLoadFailure(Repo::kokoroAne, models(), required);
    EXPECT_TRUE(log.contains("Load-failure size diagnosis unavailable: "));
  }
  const auto requests = hub.server.requests().size();
  ModelHub::setOfflineMode(true);
  {
    testing::LogCapture log;
    ModelHub::diagnoseLoadFailure(Repo::kokoroAne, models(), required);
    // Offline there is nothing to compare with, so it stays silent and sends no request.
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(hub.server.requests().size(), requests);
}

TEST_F(ModelHubDownloadTest, ClearingCachesRemovesOnlyTheirFolders) {
  const fs::path home = hub.temp.path() / "home";
  const fs::path data = hub.temp.path() / "data";
  const char* saved[] = {std::getenv("HOME"), std::getenv("XDG_DATA_HOME")};
  // The values are copied because later setenv calls may invalidate the pointers from getenv. The
  // pointers themselves serve afterwards just to tell whether a variable was set.
  const std::string savedHome = saved[0] ? saved[0] : "", savedData = saved[1] ? saved[1] : "";
  fs::create_directories(home);
  fs::create_directories(data);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  fs::create_directories(models() / "silero-vad");
  fs::create_directories(models() / "kokoro");
  ModelHub::clearCache(Repo::vad, models());
  EXPECT_FALSE(fs::exists(models() / "silero-vad"));
  // The neighbouring model folder shares the same parent and must stay.
  EXPECT_TRUE(fs::exists(models() / "kokoro"));
  ModelHub::clearCache(Repo::vad, models());  // nothing left: no error

  {
    testing::LogCapture log;
    ModelHub::clearAllCaches();  // nothing on disk yet
    EXPECT_TRUE(log.contains("All model caches cleared"));
  }
  // Two places are cleared: DrovanAudio/Models under the data folder and drovanaudio under
  // ~/.cache. Each gets a neighbour next to it that has to survive.
  fs::create_directories(data / "DrovanAudio" / "Models" / "silero-vad");
  fs::create_directories(data / "DrovanAudio" / "Other");
  fs::create_directories(home / ".cache" / "drovanaudio" / "x");
  fs::create_directories(home / ".cache" / "other");
  ModelHub::clearAllCaches();
  EXPECT_FALSE(fs::exists(data / "DrovanAudio" / "Models"));
  EXPECT_TRUE(fs::exists(data / "DrovanAudio" / "Other"));
  EXPECT_FALSE(fs::exists(home / ".cache" / "drovanaudio"));
  EXPECT_TRUE(fs::exists(home / ".cache" / "other"));

  // A variable that was unset before is unset again and not left as an empty string, since
  // programs may treat the two differently.
  if (saved[0])
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (saved[1])
    ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(ModelHubDownloadTest, FetchWithAuthSendsOneRequestAndReturnsWhatCame) {
  ::setenv("HF_TOKEN", "secret", 1);
  // The second response would succeed, so a hidden retry would show up as status 200 and as a
  // second request.
  hub.server.routeSequence(
      "/f/x.json", {ScriptedResponse::withStatus(503, "busy"), ScriptedResponse::file("{}")});
  const auto url = *urlsession::URL::fromString(hub.server.url("/f/x.json"));
  auto [body, response] = ModelHub::fetchWithAuth(url);
  EXPECT_EQ(response.statusCode, 503);  // no status check, no retry
  EXPECT_EQ(std::string(body.begin(), body.end()), "busy");
  const auto sent = hub.server.requests("/f/x.json");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer secret");
  // No delay was recorded, so the retry policy did not come into play.
  EXPECT_TRUE(hub.delays().empty());
  ::unsetenv("HF_TOKEN");

  ModelHub::setOfflineMode(true);
  try {
    ModelHub::fetchWithAuth(url);
    FAIL() << "no error offline";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.description(),
              "DrovanAudio offline mode: fetchWithAuth(" + url.absoluteString() + ") blocked");
  }
  // The count is still 1 from the online call, so the offline call stopped before sending
  // anything.
  EXPECT_EQ(hub.server.requests("/f/x.json").size(), 1u);
}

}  // namespace
}  // namespace drovan
