/*
 * Runs the model download and load steps against a hub that serves a local folder. Two model
 * descriptions drive the same template: one with a choice of encoders and a separate joint, the
 * other with neither. Each test starts with a full remote folder and no local bundle, then checks
 * which files are required, what is fetched, what force deletes and how a bad vocabulary is
 * reported.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ASR/Parakeet/AsrModelsError.h"
#include "ASR/Parakeet/ParakeetLanguageModels.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

// A model with two encoder forms, a joint and a vocabulary named differently from the usual.
struct TwoEncoderModel {
  static constexpr int blankId = 3;
  static constexpr Repo::Value repo = Repo::parakeetJa;
  static constexpr const char* displayName = "Test Parakeet";
  static constexpr const char* logCategory = "TestParakeet";
  static constexpr const char* preprocessorFileName = "Preprocessor.mlmodelc";
  static constexpr const char* encoderFileName = "Encoder.mlmodelc";
  static constexpr const char* decoderFileName = "Decoderv2.mlmodelc";
  static constexpr const char* vocabularyFileName = "tokens.json";
  static constexpr std::optional<const char*> jointFileName = "Jointerv2.mlmodelc";
  static constexpr bool supportsInt8Encoder = true;
  static constexpr std::optional<const char*> fp32EncoderFileName = "EncoderFp32.mlmodelc";
};

// One encoder, no separate joint.
struct FusedJointModel : TwoEncoderModel {
  // These constants hide the inherited ones of the same name. No virtual call is involved, so the
  // template sees them only when it is given this type.
  static constexpr std::optional<const char*> jointFileName = std::nullopt;
  static constexpr bool supportsInt8Encoder = false;
  static constexpr std::optional<const char*> fp32EncoderFileName = std::nullopt;
};

using TwoEncoders = ParakeetLanguageModels<TwoEncoderModel>;
using FusedJoint = ParakeetLanguageModels<FusedJointModel>;
const std::string kRemote = "DrovanInference/parakeet-0.6b-ja-coreml";

// Writes a network that multiplies two floats by a constant. No test here runs it; it only has to
// load.
void writeModel(const fs::path& bundle, float factor) {
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {1, 2});
  w.output("y", w.op("mul", {{"x", x}, {"y", mlmodel::MilWriter::f(factor)}}));
  w.write(bundle);
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

void writeRepository(const fs::path& folder) {
  // Each model gets its own factor, from 1 to 5, so no two of them are the same.
  float factor = 1;
  for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "EncoderFp32.mlmodelc",
                           "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"})
    writeModel(folder / name, factor++);
  // The key "x" is no number and "+2" reads as 2, so a load yields ids 0 and 2 only.
  writeText(folder / "tokens.json", R"({"0":"a","x":"b","+2":"c"})");
}

class ParakeetLanguageModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeRepository(remote());
    hub.serveFolder(kRemote, remote());
  }
  fs::path remote() const { return temp.path() / "hub"; }
  fs::path models() const { return temp.path() / "Models"; }
  fs::path bundle() const { return models() / "parakeet-ja"; }

  // Declared before the hub, so it is destroyed after it and the served folder outlives the
  // server.
  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
};

TEST_F(ParakeetLanguageModelsTest, DownloadsThroughTheHubThenLoadsWithoutIt) {
  EXPECT_FALSE(TwoEncoders::modelsExist(bundle()));
  EXPECT_EQ(TwoEncoders::download(bundle(), /*useInt8Encoder=*/false), bundle());
  EXPECT_TRUE(TwoEncoders::modelsExist(bundle()));
  EXPECT_TRUE(fs::exists(bundle() / "tokens.json"));
  EXPECT_GT(hub.fileRequests(), 0u);

  // Complete now: neither the download step nor the load asks the hub for anything.
  const auto before = hub.server.requests().size();
  auto models = TwoEncoders::downloadAndLoad(bundle(), /*useInt8Encoder=*/false);
  EXPECT_EQ(hub.server.requests().size(), before);
  ASSERT_TRUE(models.preprocessor && models.encoder && models.decoder && models.joint);
  EXPECT_EQ(models.encoder->url().filename(), "EncoderFp32.mlmodelc");
  EXPECT_EQ(models.vocabulary, (std::unordered_map<int, std::string>{{0, "a"}, {2, "c"}}));
  EXPECT_EQ(models.blankId, 3);
  EXPECT_EQ(models.configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);

  // Without a separate joint none is asked for or loaded.
  auto fused = FusedJoint::load(bundle(), /*useInt8Encoder=*/false);
  EXPECT_FALSE(fused.joint);
  EXPECT_EQ(fused.encoder->url().filename(), "Encoder.mlmodelc");
}

TEST_F(ParakeetLanguageModelsTest, EitherEncoderMakesTheBundlePresent) {
  TwoEncoders::download(bundle(), true, /*downloadBothEncoders=*/true);
  EXPECT_TRUE(fs::exists(bundle() / "Encoder.mlmodelc"));
  EXPECT_TRUE(fs::exists(bundle() / "EncoderFp32.mlmodelc"));
  // Removing one encoder leaves the bundle complete; only losing both makes it count as absent.
  fs::remove_all(bundle() / "Encoder.mlmodelc");
  EXPECT_TRUE(TwoEncoders::modelsExist(bundle()));
  fs::remove_all(bundle() / "EncoderFp32.mlmodelc");
  EXPECT_FALSE(TwoEncoders::modelsExist(bundle()));
  fs::create_directories(bundle() / "EncoderFp32.mlmodelc");
  // An encoder folder is back in place by now, so the missing vocabulary is what the last check is
  // about.
  fs::remove(bundle() / "tokens.json");
  EXPECT_FALSE(TwoEncoders::modelsExist(bundle()));
}

TEST_F(ParakeetLanguageModelsTest, ForceEmptiesOnlyTheBundleFolderWhateverFolderIsPassed) {
  TwoEncoders::download(bundle());
  writeText(bundle() / "stale.txt", "old");
  writeText(models() / "other-model" / "keep.txt", "keep");
  // The caller names the models root: only the bundle's own folder is deleted and filled.
  EXPECT_EQ(TwoEncoders::download(models(), true, false, /*force=*/true),
            temp.path() / "parakeet-ja");
  EXPECT_TRUE(fs::exists(models() / "other-model" / "keep.txt"));
  EXPECT_TRUE(TwoEncoders::modelsExist(temp.path() / "parakeet-ja"));

  EXPECT_EQ(TwoEncoders::download(bundle(), true, false, /*force=*/true), bundle());
  EXPECT_FALSE(fs::exists(bundle() / "stale.txt"));
  EXPECT_TRUE(TwoEncoders::modelsExist(bundle()));
}

TEST_F(ParakeetLanguageModelsTest, VocabularyErrorsNameTheFileAndTheFormat) {
  TwoEncoders::download(bundle());
  // Offline mode keeps the load from fetching the deleted file again, so the missing file is
  // reported.
  ModelHub::setOfflineMode(true);
  fs::remove(bundle() / "tokens.json");
  try {
    TwoEncoders::load(bundle());
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(e.detail(), "tokens.json");
  }
  // The inputs are an array of numbers, a value that is not a string, a bare number, text that is
  // no JSON, and 614400 opening brackets. The last must end in the same error and not exhaust the
  // stack through nesting.
  for (const std::string& bad : {std::string("[1,2]"), std::string(R"({"0":1})"), std::string("42"),
                                 std::string("not json"), std::string(600 * 1024, '[')}) {
    writeText(bundle() / "tokens.json", bad);
    try {
      TwoEncoders::load(bundle());
      ADD_FAILURE() << bad;
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.detail(), "Failed to parse vocab.json - expected array or dictionary format")
          << bad;
    }
  }
  // A list of strings is the other accepted form, and both entries are kept.
  writeText(bundle() / "tokens.json", R"(["a","b"])");
  EXPECT_EQ(TwoEncoders::load(bundle()).vocabulary.size(), 2u);
}

}  // namespace
}  // namespace drovan
