/*
 * Checks how a VadManager gets its model when none is on disk, using a test hub in place of the
 * public one. The fixture writes a test model and serves it under the repository name. Each test
 * then builds a manager on a temporary folder, and the constructor itself does the fetching. The
 * tests follow a first download and its offline reuse, the default folder, and a hub that lists no
 * files.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "VAD/Silero/VadManager.h"
#include "VadTestModels.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace {

namespace fs = std::filesystem;
namespace ModelNames = drovan::ModelNames;
using drovan::VadConfig;
using drovan::VadManager;

const std::string kRepository = "DrovanInference/silero-vad-coreml";

class VadManagerDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vadtest::writeSilero(temp.path() / "hub" / ModelNames::VAD::sileroVadFile);
    hub.serveFolder(kRepository, temp.path() / "hub");
  }
  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
};

TEST_F(VadManagerDownloadTest, MissingModelIsFetchedIntoTheFolderThenReusedOffline) {
  const fs::path base = temp.path() / "base";
  std::mutex m;
  std::vector<double> fractions;
  // The lock keeps the vector whole should progress be reported from another thread.
  VadManager manager(VadConfig::defaultConfig(), base, [&](const drovan::DownloadProgress& p) {
    std::lock_guard lock(m);
    fractions.push_back(p.fractionCompleted());
  });
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_NEAR(manager.process(std::vector<float>(4096, 0.5f)).at(0).probability, 0.5f, 1e-6);
  EXPECT_TRUE(fs::exists(base / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile /
                         "coremldata.bin"));
  EXPECT_GT(hub.fileRequests(), 0u);
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);

  // An unchanged request count after both offline managers shows that neither asked the hub for
  // anything.
  const auto before = hub.server.requests().size();
  drovan::ModelHub::setOfflineMode(true);
  VadManager again(VadConfig::defaultConfig(), base);
  EXPECT_TRUE(again.isAvailable());
  // The same model, named by the models folder itself.
  VadManager same(VadConfig::defaultConfig(), VadManager::ModelsFolder{base / "Models"});
  EXPECT_TRUE(same.isAvailable());
  EXPECT_EQ(hub.server.requests().size(), before);
}

TEST_F(VadManagerDownloadTest, DefaultFolderIsUnderTheUserDataFolder) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards saved serves
  // only as a null check, so that a variable that was unset is removed again instead of being left
  // empty.
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
  fs::create_directories(temp.path() / "data");
  VadManager manager(VadConfig::defaultConfig());
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(fs::exists(temp.path() / "data" / "DrovanAudio" / "Models" / "silero-vad" /
                         ModelNames::VAD::sileroVadFile));
  if (saved)
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(VadManagerDownloadTest, HubWithoutTheModelIsAnError) {
  // An empty JSON array as the listing leaves nothing to fetch, so the constructor must throw and
  // leave no model folder behind.
  hub.server.route("/api/models/" + kRepository + "/tree/main",
                   testsupport::ScriptedResponse::file("[]"));
  EXPECT_THROW(VadManager(VadConfig::defaultConfig(), temp.path() / "base"), platform::Error);
  EXPECT_FALSE(
      fs::exists(temp.path() / "base" / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile));
}

}  // namespace
