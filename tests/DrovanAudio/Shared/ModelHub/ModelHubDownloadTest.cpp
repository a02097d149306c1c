#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Catalogue/ModelNames.h"
#include "HubTestSupport.h"
#include "cryptokit/SHA256.h"
#include "foundation/FileError.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using testsupport::ScriptedResponse;

// Serves a local folder as a hub repository: tree listings (with SHA-256 ids) and files.
void serveFolder(testsupport::LoopbackHttpServer& server, const std::string& repo,
                 const std::string& revision, const fs::path& source) {
  std::function<void(const fs::path&, const std::string&)> serve = [&](const fs::path& dir,
                                                                       const std::string& rel) {
    nlohmann::json entries = nlohmann::json::array();
    std::vector<fs::directory_entry> items{fs::directory_iterator(dir), fs::directory_iterator()};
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
    server.route("/api/models/" + repo + "/tree/" + revision + (rel.empty() ? "" : "/" + rel),
                 ScriptedResponse::file(entries.dump()));
  };
  serve(source, "");
}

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
  std::ofstream(source() / "other" / "big.bin") << "not wanted";
  serveFolder(hub.server, "DrovanInference/silero-vad-coreml", "main", source());

  std::vector<DownloadProgress> reports;
  std::mutex m;
  auto loaded =
      ModelHub::loadModels(Repo::vad, {kVadModel}, models(), coreml::MLComputeUnits::cpuOnly, {},
                           DownloadConfig::defaultConfig(), [&](const DownloadProgress& p) {
                             std::lock_guard lock(m);
                             reports.push_back(p);
                           });
  ASSERT_EQ(loaded.count(kVadModel), 1u);
  EXPECT_TRUE(fs::exists(models() / "silero-vad" / "config.json"));
  EXPECT_FALSE(fs::exists(models() / "silero-vad" / "other"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().phase().kind, DownloadPhase::Kind::listing);
  EXPECT_EQ(reports.back().fractionCompleted(), 1.0);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].fractionCompleted(), reports[i - 1].fractionCompleted());
  }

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
  std::ofstream(folder / "stale.json") << "old";
  const std::string listing =
      R"([{"type":"file","path":"../../victim.txt","size":8},{"type":"file","path":"/etc/passwd","size":8}])";
  hub.server.route("/api/models/DrovanInference/speaker-diarization-coreml/tree/" + revision,
                   ScriptedResponse::file(listing));
  EXPECT_THROW(ModelHub::download(Repo::diarizer, models()), foundation::FileError);
  EXPECT_EQ(foundation::FileManager::readFile(victim), "precious");
  EXPECT_EQ(fileRequests(), 0u);
  EXPECT_FALSE(fs::exists(folder / "stale.json"));  // unlisted, removed inside the folder

  EXPECT_THROW(ModelHub::download(Repo::kokoro, "../outside", models()), foundation::FileError);
}

TEST_F(ModelHubDownloadTest, EmptyFileThatCannotBeCreatedIsAFailure) {
  const std::string longName(300, 'n');
  hub.server.route(
      "/api/models/DrovanInference/silero-vad-coreml/tree/main",
      ScriptedResponse::file(R"([{"type":"file","path":")" + longName + R"(.json","size":0}])"));
  EXPECT_THROW(ModelHub::download(Repo::vad, models()), foundation::FileError);
}

TEST_F(ModelHubDownloadTest, AListedSizeBeyondTheFreeSpaceIsRefusedBeforeWriting) {
  // A petabyte: no test machine has it free.
  const std::string tree = "/api/models/DrovanInference/silero-vad-coreml/tree/main";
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
    EXPECT_NE(e.description().find("weight.bin"), std::string::npos) << e.description();
  }
  EXPECT_EQ(fileRequests(), 0u);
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
    hub.server.routeHandler("/DrovanInference/kokoro-82m-coreml/resolve/main/" + p,
                            [&](const testsupport::RecordedRequest&) {
                              const int now = ++running;
                              int seen = peak.load();
                              while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                              }
                              std::this_thread::sleep_for(std::chrono::milliseconds(60));
                              --running;
                              return ScriptedResponse::file("data");
                            });
  }
  entries.push_back({{"type", "directory"}, {"path", "voices/skipped"}});
  hub.server.route("/api/models/DrovanInference/kokoro-82m-coreml/tree/main/voices",
                   ScriptedResponse::file(entries.dump()));
  const auto skip = [](const std::string& p) { return p == "voices/skipped"; };
  ModelHub::download(Repo::kokoro, "voices", models(), DownloadConfig(30, 1, 60, 4), {}, skip);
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
  ModelHub::download(Repo::kokoro, "voices", models(), DownloadConfig(30, 1, 60, 0), {}, skip);
  EXPECT_EQ(fileRequests(), before);
}

TEST_F(ModelHubDownloadTest, OneFolderIsUsedByOneOperationAtATime) {
  const fs::path folder = models() / "x";
  std::atomic<bool> secondEntered{false};
  std::thread second;
  {
    ModelHub::FolderLock first(folder);
    ModelHub::FolderLock again(folder);  // re-entrant on the same thread
    second = std::thread([&] {
      ModelHub::FolderLock lock(models() / "." / "x");
      secondEntered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondEntered.load());
  }
  second.join();
  EXPECT_TRUE(secondEntered.load());
}

TEST(ModelHubCacheTest, VerificationAdoptionAndMarkers) {
  foundation::TemporaryDirectory temp;
  const fs::path folder = temp.path() / "repo";
  fs::create_directories(folder / "M.mlmodelc");
  std::ofstream(folder / "M.mlmodelc" / "coremldata.bin") << "abc";
  std::ofstream(folder / "keep.json") << "hello";
  std::ofstream(folder / "keep.json.partial") << "he";
  using K = RemoteFile::ContentID::Kind;
  // git blob id of "hello": sha1("blob 5\0hello").
  const RemoteFile::ContentID blob{K::gitBlobSHA1, "b6fc4c620b67d95f953a5c1c1230aaab5db5a1b0"};
  EXPECT_TRUE(ModelHub::verifyCachedFile(folder / "keep.json", 5, blob));
  EXPECT_FALSE(ModelHub::verifyCachedFile(folder / "keep.json", 6, blob));
  EXPECT_FALSE(ModelHub::verifyCachedFile(folder / "keep.json", 5, std::nullopt));
  EXPECT_FALSE(ModelHub::verifyCachedFile(folder / "nothing", 5, blob));

  ModelHub::adoptUnmarkedCache(
      folder, "abc123",
      {{"keep.json", 5, blob},
       {"M.mlmodelc/coremldata.bin", 3, RemoteFile::ContentID{K::lfsSHA256, std::string(64, '0')}}},
      std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "keep.json"));
  EXPECT_FALSE(fs::exists(folder / "keep.json.partial"));
  EXPECT_FALSE(fs::exists(folder / "M.mlmodelc"));  // a failed file condemns its bundle
  EXPECT_EQ(ModelHub::readRevisionMarker(folder), "abc123");
  EXPECT_EQ(ModelHub::missingModels({"M.mlmodelc", "keep.json"}, folder),
            std::vector<std::string>{"M.mlmodelc"});

  ModelHub::prepareRevisionDirectory(folder, "abc123");
  EXPECT_TRUE(fs::exists(folder / "keep.json"));
  ModelHub::prepareRevisionDirectory(folder, "other");
  EXPECT_FALSE(fs::exists(folder / "keep.json"));
  EXPECT_EQ(ModelHub::readRevisionMarker(folder), "other");

  // A regular file in the way of a folder is replaced; a linked folder is kept.
  std::ofstream(temp.path() / "blocker") << "x";
  ModelHub::ensureDirectory(temp.path() / "blocker" / "inner");
  EXPECT_TRUE(fs::is_directory(temp.path() / "blocker" / "inner"));
  fs::create_directory_symlink(folder, temp.path() / "link");
  ModelHub::ensureDirectory(temp.path() / "link" / "sub");
  EXPECT_TRUE(fs::is_directory(folder / "sub"));
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

struct OutsideCacheError : platform::Error, ModelCachePreservingError {
  explicit OutsideCacheError(bool preserve)
      : platform::Error("T", 1, "disk full"), preserve_(preserve) {}
  bool preservesModelCache() const override { return preserve_; }
  bool preserve_;
};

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
  const Case cases[] = {
      {"preserving", std::make_exception_ptr(OutsideCacheError(true)), false},
      {"transient", std::make_exception_ptr(DownloadError::stalled("x", 1)), false},
      {"cancelled", std::make_exception_ptr(platform::CancellationError()), false},
      {"not preserving", std::make_exception_ptr(OutsideCacheError(false)), true},
      {"corrupt", std::make_exception_ptr(std::runtime_error("bad model")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    int calls = 0;
    std::function<int()> load = [&]() -> int {
      if (++calls == 1) {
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
    } else {
      EXPECT_ANY_THROW(ModelHub::loadWithRecovery(Repo::vad, models(), required, std::nullopt,
                                                  DownloadConfig::defaultConfig(), {}, load));
      EXPECT_TRUE(fs::exists(folder / "marker-of-first-load"));
      EXPECT_EQ(calls, 1);
    }
  }
}

}  // namespace
}  // namespace drovan
