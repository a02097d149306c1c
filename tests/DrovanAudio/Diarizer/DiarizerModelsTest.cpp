/*
 * Checks how the diarizer models reach the disk and are loaded, using a loopback hub in place of
 * the real one. Generated models are served from one temporary folder and downloaded into another;
 * the tests then count hub requests and log lines to tell a cached load from a fresh download or a
 * recovery. Offline mode and environment variables are global to the process, so they are put back
 * after use.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>

#include "Diarizer/Chunked/DiarizerModels.h"
#include "DiarizerTestModels.h"
#include "LogLines.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelHub.h"
#include "dispatch/Task.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "platform/CancellationToken.h"

namespace diarizer_models_test {
namespace {

namespace fs = std::filesystem;
namespace ModelNames = drovan::ModelNames;
using diarizertest::LogLines;
using drovan::DiarizerModels;

// The hub serves the files under this name, which has to agree with the repository the catalogue
// gives for Repo::diarizer.
const std::string kRepository = "DrovanInference/speaker-diarization-coreml";

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer getenv returned. An
    // unset variable stays distinct from an empty one.
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> previous_;
};

class DiarizerModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diarizertest::writeSegmentation(temp.path() / "hub" / ModelNames::Diarizer::segmentationFile);
    diarizertest::writeEmbedding(temp.path() / "hub" / ModelNames::Diarizer::embeddingFile);
    // The hub serves the revision the catalogue pins for the diarizers.
    hub.serveFolder(kRepository, temp.path() / "hub",
                    drovan::ModelHub::expectedRevision(drovan::Repo::diarizer));
  }
  // Runs even after a failed assertion, so a test that stopped while offline cannot block the
  // downloads of the next.
  void TearDown() override { drovan::ModelHub::setOfflineMode(false); }
  fs::path folder() const { return temp.path() / "Models" / "speaker-diarization"; }
  void corruptSegmentation() const {
    // Overwrites the file but leaves it in place, so the model is still present and fails only
    // when it is loaded.
    std::ofstream(folder() / ModelNames::Diarizer::segmentationFile / "model.mil") << "garbage";
  }
  static std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
  }

  // Declared before the hub and therefore destroyed after it, since the hub serves files from
  // here.
  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
};

TEST_F(DiarizerModelsTest, DownloadsIntoTheRepositoryFolderThenLoadsOffline) {
  const auto models = DiarizerModels::download(folder());
  ASSERT_TRUE(models.segmentationModel);
  ASSERT_TRUE(models.embeddingModel);
  EXPECT_GT(models.compilationDuration, 0);
  EXPECT_TRUE(fs::exists(folder() / ModelNames::Diarizer::embeddingFile / "model.mil"));
  const auto requests = hub.fileRequests();
  EXPECT_GT(requests, 0u);
  drovan::ModelHub::setOfflineMode(true);
  EXPECT_TRUE(DiarizerModels::load(folder()).embeddingModel);
  EXPECT_EQ(hub.fileRequests(), requests);
}

TEST_F(DiarizerModelsTest, OneRecoveryRoundAfterACorruptModel) {
  DiarizerModels::download(folder());
  corruptSegmentation();
  LogLines log;
  // Taken after the first download, so that any increase comes from the recovery.
  const auto before = hub.fileRequests();
  const auto models = DiarizerModels::downloadIfNeeded(folder());
  EXPECT_TRUE(models.segmentationModel);
  EXPECT_GT(hub.fileRequests(), before);
  const auto lines = log.of("DownloadUtils");
  EXPECT_EQ(count(lines, "First load failed: "), 1u);
  // Both models are fetched again although only one was damaged, and exactly one such line shows
  // that the recovery did not loop.
  EXPECT_EQ(count(lines,
                  "Deleting pyannote_segmentation.mlmodelc, wespeaker_v2.mlmodelc and "
                  "re-downloading"),
            1u);
}

TEST_F(DiarizerModelsTest, NoRecoveryOfflineOrWhenCancelled) {
  DiarizerModels::download(folder());
  corruptSegmentation();
  {
    LogLines log;
    drovan::ModelHub::setOfflineMode(true);
    // Counts every request the server saw, not just those for files: offline, even a listing would
    // be a failure.
    const auto before = hub.server.requests().size();
    EXPECT_ANY_THROW(DiarizerModels::load(folder()));
    EXPECT_EQ(hub.server.requests().size(), before);
    EXPECT_EQ(count(log.of("DownloadUtils"), "Offline mode: load failed and re-download blocked. "),
              1u);
    EXPECT_EQ(count(log.of("DownloadUtils"), "Deleting "), 0u);
    drovan::ModelHub::setOfflineMode(false);
  }
  {
    // With the folder gone a download is needed, and the token is cancelled before it starts.
    // Offline mode is off again, so cancellation is what has to stop it.
    fs::remove_all(folder());
    LogLines log;
    platform::CancellationToken token;
    token.cancel();
    dispatch::CurrentTaskScope scope(token);
    EXPECT_ANY_THROW(DiarizerModels::download(folder()));
    EXPECT_EQ(count(log.of("DownloadUtils"), "Load cancelled; preserving model cache. "), 1u);
    EXPECT_EQ(count(log.of("DownloadUtils"), "Deleting "), 0u);
  }
}

TEST_F(DiarizerModelsTest, DefaultFolderAndComputeUnits) {
  ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").c_str());
  fs::create_directories(temp.path() / "data");
  // The empty last component adds a trailing separator, and path comparison treats a path with one
  // as different from a path without.
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(),
            temp.path() / "data" / "DrovanAudio" / "Models" / "speaker-diarization" / "");
  EXPECT_TRUE(DiarizerModels::load().segmentationModel);
  EXPECT_TRUE(fs::exists(DiarizerModels::defaultModelsDirectory() /
                         ModelNames::Diarizer::segmentationFile));
  const auto requests = hub.fileRequests();
  EXPECT_TRUE(DiarizerModels::download().segmentationModel);  // the same folder
  EXPECT_EQ(hub.fileRequests(), requests);
  {
    ScopedEnv ci("CI", "true");
    EXPECT_EQ(DiarizerModels::defaultConfiguration()->computeUnits,
              coreml::MLComputeUnits::cpuAndNeuralEngine);
  }
  {
    // Cleared explicitly, so the case also holds when the tests themselves run where CI is set.
    ScopedEnv ci("CI", nullptr);
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration->computeUnits, coreml::MLComputeUnits::all);
    EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU);
  }
}

TEST_F(DiarizerModelsTest, AHubWithoutTheEmbeddingModelFails) {
  fs::remove_all(temp.path() / "hub" / ModelNames::Diarizer::embeddingFile);
  hub.serveFolder(kRepository, temp.path() / "hub",
                  drovan::ModelHub::expectedRevision(drovan::Repo::diarizer));
  EXPECT_ANY_THROW(DiarizerModels::download(folder()));
}

}  // namespace
}  // namespace diarizer_models_test
