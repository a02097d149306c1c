/*
 * Downloads model bundles from a hub on the loopback interface and checks what lands on disk and
 * which requests were made. The fixture writes tiny but loadable models and a three-entry
 * vocabulary into a "hub" folder and serves it, while the tests fill a separate "Models" folder
 * through AsrModels. Request counts, taken before and after a step, tell a file that was fetched
 * from one that was found in place. Every test gets its own temporary folder and hub, so counts
 * and files do not carry over.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ASR/Parakeet/AsrModels.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using V = AsrModelVersion;
using testsupport::ScriptedResponse;

const std::string kVantra = "DrovanInference/parakeet-vantra-coreml";

// Writes the smallest useful program, which doubles a 1x2 float input. It has to be a real one
// because the tests load it as well as copy it.
void writeModel(const fs::path& bundle) {
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {1, 2});
  w.output("y", w.op("mul", {{"x", x}, {"y", mlmodel::MilWriter::f(2.0)}}));
  w.write(bundle);
}

// An ofstream does not create missing folders, hence the first step. The temporary stream closes
// at the end of its statement, so the text is on disk when the function returns.
void writeRemoteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Writes the int8 set of models without a vocabulary; callers that want a complete bundle add that
// file themselves.
void writeModels(const fs::path& folder, V version) {
  for (const auto& name : AsrModels::requiredModels(version, ParakeetEncoderPrecision::int8))
    writeModel(folder / name);
}

class AsrModelsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeModels(remote(), V::vantra);
    writeRemoteText(remote() / "parakeet_vocab.json", R"(["a","b","c"])");
    hub.serveFolder(kVantra, remote());
  }
  fs::path remote() const { return temp.path() / "hub"; }
  fs::path models() const { return temp.path() / "Models"; }
  // Lies inside models(), whereas a download handed models() itself ends up beside it, in
  // temp.path().
  fs::path vantra() const { return models() / "parakeet-vantra"; }
  // Counts requests for one file by its full path on the hub, so a model's inner file is given as
  // "Decoder.mlmodelc/model.mil".
  std::size_t requestsFor(const std::string& file) const {
    return hub.server.requests("/" + kVantra + "/resolve/main/" + file).size();
  }

  // Declared before the hub and therefore destroyed after it: the served folder outlives the
  // server.
  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
};

TEST_F(AsrModelsDownloadTest, EmptyFolderIsFilledFromTheHubAndThenLoads) {
  EXPECT_EQ(AsrModels::download(vantra(), false, V::vantra), vantra());
  EXPECT_TRUE(AsrModels::modelsExist(vantra(), V::vantra));
  EXPECT_EQ(requestsFor("parakeet_vocab.json"), 1u);

  // Counts every request the server saw, not just those for files, so equality after the load
  // means that the hub was not contacted at all.
  const auto before = hub.server.requests().size();
  auto models = AsrModels::downloadAndLoad(vantra(), nullptr, V::vantra);
  EXPECT_EQ(hub.server.requests().size(), before);
  EXPECT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
  EXPECT_EQ(models.vocabulary.at(2), "c");
  EXPECT_EQ(models.version, V::vantra);
}

TEST_F(AsrModelsDownloadTest, MissingVocabularyIsFetchedAloneFromTheTopLevel) {
  // The models are in place and the vocabulary is not, so a single file request proves that no
  // model was fetched again.
  writeModels(vantra(), V::vantra);
  EXPECT_FALSE(AsrModels::modelsExist(vantra(), V::vantra));
  AsrModels::download(vantra(), false, V::vantra);
  EXPECT_EQ(hub.fileRequests(), 1u);
  EXPECT_EQ(requestsFor("parakeet_vocab.json"), 1u);
  EXPECT_EQ(AsrModels::loadVocabulary(vantra(), V::vantra).size(), 3u);

  // ensureVocabulary works in the version's folder, whatever sibling folder it is handed.
  fs::remove(vantra() / "parakeet_vocab.json");
  AsrModels::ensureVocabulary(V::vantra, ParakeetEncoderPrecision::int8, models() / "elsewhere");
  EXPECT_TRUE(fs::exists(vantra() / "parakeet_vocab.json"));
  EXPECT_FALSE(fs::exists(models() / "elsewhere"));
  AsrModels::ensureVocabulary(V::vantra, ParakeetEncoderPrecision::int8, vantra());
  EXPECT_EQ(requestsFor("parakeet_vocab.json"), 2u);  // present: not fetched again

  // A vocabulary the hub cannot give is an error, and nothing is written.
  fs::remove(vantra() / "parakeet_vocab.json");
  hub.server.route("/" + kVantra + "/resolve/main/parakeet_vocab.json",
                   ScriptedResponse::withStatus(404));
  EXPECT_ANY_THROW(
      AsrModels::ensureVocabulary(V::vantra, ParakeetEncoderPrecision::int8, vantra()));
  EXPECT_FALSE(fs::exists(vantra() / "parakeet_vocab.json"));
}

TEST_F(AsrModelsDownloadTest, ForceRefillsOnlyTheVersionFolder) {
  AsrModels::download(vantra(), false, V::vantra);
  // Marks the old contents of the version folder: it survives as long as that folder is not
  // emptied.
  writeRemoteText(vantra() / "stale.txt", "old");
  writeRemoteText(models() / "other-model" / "keep.txt", "keep");
  const auto before = hub.fileRequests();
  // The models root is passed by mistake: its sibling version folder is the one refilled.
  EXPECT_EQ(AsrModels::download(models(), true, V::vantra), temp.path() / "parakeet-vantra");
  EXPECT_TRUE(fs::exists(models() / "other-model" / "keep.txt"));
  // The refilled folder has the same name but sits one level higher, so the folder inside Models
  // keeps its stale file.
  EXPECT_TRUE(fs::exists(vantra() / "stale.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(temp.path() / "parakeet-vantra", V::vantra));

  // Forced on the version folder, complete as it is: emptied and fetched again.
  EXPECT_EQ(AsrModels::download(vantra(), true, V::vantra), vantra());
  EXPECT_FALSE(fs::exists(vantra() / "stale.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(vantra(), V::vantra));
  // The baseline dates from before both forced downloads, so this is a loose lower bound and not
  // an exact count.
  EXPECT_GT(hub.fileRequests(), before + 1);
}

TEST_F(AsrModelsDownloadTest, ModelDamagedInTheCacheIsFetchedAgainOnLoad) {
  AsrModels::download(vantra(), false, V::vantra);
  // The file still exists and only its content is wrong, so the damage shows when the model is
  // loaded.
  writeRemoteText(vantra() / "Decoder.mlmodelc" / "model.mil", "not a program");
  const auto before = requestsFor("Decoder.mlmodelc/model.mil");
  auto models = AsrModels::load(vantra(), nullptr, V::vantra);
  EXPECT_TRUE(models.decoder);
  EXPECT_EQ(requestsFor("Decoder.mlmodelc/model.mil"), before + 1);
}

}  // namespace
}  // namespace drovan
