/*
 * Checks that both recognizers fetch their bundles from a hub, reuse what is already on disk and
 * recover from a damaged model. SetUp fills one folder per repository and serves it from a
 * loopback server. The tests point the loaders at the fixture's own models folder and compare
 * request counts before and after a call, which tells a transfer from a local hit. Every served
 * model is the same small reshape program, since loading is tested here and not recognition.
 */
#include <gtest/gtest.h>

#include "ASR/Paraformer/ParaformerModels.h"
#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "RecognizerTestModels.h"
#include "Shared/ModelHub/ModelHub.h"
#include "hub/LoopbackHub.h"

using namespace drovan;
using namespace recognizer_test;

namespace {

// Both names must equal the repositories the loaders ask for; otherwise the hub has nothing to
// serve them and the request counts stay at zero.
const std::string kSenseVoice = "DrovanInference/sensevoice-small-coreml";
const std::string kParaformer = "DrovanInference/paraformer-large-zh-coreml";

// A private models folder, and a loopback hub serving both recognizers' repositories.
class RecognizerDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sense = hubFiles_.path() / "sensevoice";
    for (const char* name : {"SenseVoicePreprocessor", "SenseVoiceSmall", "SenseVoiceSmall_int8"})
      writePreprocessor(sense / (std::string(name) + ".mlmodelc"));
    writeText(sense / "vocab.json", R"(["<blank>","a","b"])");
    hub.serveFolder(kSenseVoice, sense);

    const fs::path para = hubFiles_.path() / "paraformer";
    for (const char* name :
         {"ParaformerPreprocessor", "ParaformerEncoder", "ParaformerEncoder_int8",
          "ParaformerCifAlphas", "ParaformerDecoder", "ParaformerDecoder_int8"})
      writePreprocessor(para / (std::string(name) + ".mlmodelc"));
    // This vocabulary is an object keyed by id, while the SenseVoice one above is an array, so a
    // download is followed by a parse of either form.
    writeText(para / "vocab.json", R"({"0":"<blank>","1":"x"})");
    hub.serveFolder(kParaformer, para);
  }
  std::size_t fileRequestsFor(const std::string& repo) const {
    std::size_t n = 0;
    // Searching backwards from position 0 can match only at the start of the path, so this adds 1
    // for a file request to the repository and 0 for other requests, such as those of the other
    // repository.
    for (const auto& r : hub.server.requests()) n += r.path.rfind("/" + repo + "/resolve/", 0) == 0;
    return n;
  }

  // The models folder the loaders are pointed at.
  fs::path models() const { return data_.path() / "Models"; }

  // Two separate folders, so clearing a downloaded bundle cannot touch the files being served.
  // Members are destroyed in reverse order, so the hub goes before the folder it serves.
  TempDir data_, hubFiles_;
  testsupport::LoopbackHub hub;
};

TEST_F(RecognizerDownloadTest, SenseVoiceIsFetchedLoadedAndThenFoundLocally) {
  const fs::path folder = SenseVoiceModels::bundleFolder(models());
  ASSERT_EQ(folder, models() / "sensevoice-small");
  auto loaded = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::int8, {}, models());
  EXPECT_EQ(loaded.vocabulary.size(), 3u);
  EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
  EXPECT_GT(fileRequestsFor(kSenseVoice), 0u);
  EXPECT_EQ(fileRequestsFor(kParaformer), 0u);

  // The total is compared, not just the file requests: a complete bundle must be found without
  // asking the hub anything.
  const auto before = hub.server.requests().size();
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8, false, {}, models()),
            folder);
  EXPECT_EQ(SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::int8).vocabulary.size(), 3u);
  EXPECT_EQ(hub.server.requests().size(), before);
}

TEST_F(RecognizerDownloadTest, ForcedDownloadRefillsOnlyItsOwnFolder) {
  SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, false, {}, models());
  ParaformerModels::download(ParaformerPrecision::fp16, false, {}, models());
  const fs::path sense = SenseVoiceModels::bundleFolder(models());
  const fs::path para = ParaformerModels::bundleFolder(models());
  // The hub does not serve stale.txt, so its removal shows that a forced download empties the
  // folder instead of writing over it. The file beside the Paraformer models shows that the
  // clearing stops at the bundle's own folder.
  writeText(sense / "stale.txt", "old");
  writeText(para / "keep.txt", "keep");
  const auto before = fileRequestsFor(kSenseVoice);

  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, true, {}, models()),
            sense);
  EXPECT_FALSE(fs::exists(sense / "stale.txt"));
  EXPECT_TRUE(SenseVoiceModels::modelsExist(sense, SenseVoiceEncoderPrecision::fp16));
  EXPECT_GT(fileRequestsFor(kSenseVoice), before);
  EXPECT_TRUE(fs::exists(para / "keep.txt"));
  EXPECT_TRUE(ParaformerModels::modelsExist(para, ParaformerPrecision::fp16));
}

TEST_F(RecognizerDownloadTest, ParaformerIsFetchedAndDamagedFilesAreFetchedAgain) {
  auto loaded = ParaformerModels::downloadAndLoad(ParaformerPrecision::int8, {}, models());
  // The string key "1" has become the integer id 1.
  EXPECT_EQ(loaded.vocabulary.at(1), "x");
  const fs::path folder = ParaformerModels::bundleFolder(models());
  EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));

  // A bundle that cannot be loaded is deleted and fetched once more.
  writeText(folder / "ParaformerCifAlphas.mlmodelc" / "model.mil", "not a program");
  // Counted after the first download, so a rise can only come from the repair.
  const auto before = fileRequestsFor(kParaformer);
  EXPECT_EQ(
      ParaformerModels::downloadAndLoad(ParaformerPrecision::int8, {}, models()).vocabulary.size(),
      2u);
  EXPECT_GT(fileRequestsFor(kParaformer), before);

  // Offline, with the hub out of reach, a missing model is an error.
  ModelHub::setOfflineMode(true);
  // The hub still serves this decoder, so the error below comes from offline mode and not from a
  // file the server lacks.
  fs::remove_all(folder / "ParaformerDecoder_int8.mlmodelc");
  EXPECT_THROW(ParaformerModels::downloadAndLoad(ParaformerPrecision::int8, {}, models()),
               platform::Error);
}

}  // namespace
