/*
 * Checks the version tables, vocabulary parsing, compute unit choice, bundle loading and encoder
 * ladder of AsrModels against small bundles written to disk. The fixture switches the model hub to
 * offline mode, so a step that needs the network throws, and a step that succeeds has worked from
 * local files. Bundles come from writeBundle, which combines the models a version requires with a
 * generated vocabulary; tests then remove or damage parts of them. Offline mode and the data
 * folder's environment variable belong to the whole process, so both are put back after use.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ASR/Parakeet/AsrModels.h"
#include "Shared/ModelHub/ModelHub.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using V = AsrModelVersion;

class AsrModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Ids are reused, so
    // leftovers from an earlier run are removed before the folder is created.
    root_ = fs::temp_directory_path() / ("asr-models-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ModelHub::setOfflineMode(true);
  }
  void TearDown() override {
    // The mode is global, so leaving it on would affect later tests in the same process.
    ModelHub::setOfflineMode(false);
    fs::remove_all(root_);
  }
  static void writeModel(const fs::path& bundle) {
    mlmodel::MilWriter w;
    auto x = w.input("x", mlmodel::DataType::float32, {1, 2});
    w.output("y", w.op("mul", {{"x", x}, {"y", mlmodel::MilWriter::f(2.0)}}));
    w.write(bundle);
  }
  static void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // Writes the int8 models of a version and a vocabulary of the requested size, under the file
  // name that version uses. Calling it again on the same folder replaces the vocabulary, which
  // lets a test go from too few tokens to enough.
  static void writeBundle(const fs::path& folder, V version, int vocabularySize) {
    for (const auto& name : AsrModels::requiredModels(version, ParakeetEncoderPrecision::int8))
      writeModel(folder / name);
    // Builds a JSON array by hand, with a comma before every entry but the first: a size of 3
    // gives ["t0","t1","t2"], so the token with id 2 is "t2".
    std::string vocab = "[";
    for (int i = 0; i < vocabularySize; ++i)
      vocab += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    writeText(folder / AsrModels::fileNames(version, ParakeetEncoderPrecision::int8).vocabulary,
              vocab + "]");
  }
  fs::path root_;
};

TEST_F(AsrModelsTest, VersionTablesAndFileNames) {
  EXPECT_EQ(AsrModelVersions::blankId(V::tdtCtc110m), 1024);
  EXPECT_EQ(AsrModelVersions::decoderLayers(V::tdtCtc110m), 1);
  EXPECT_EQ(AsrModelVersions::encoderHiddenSize(V::tdtCtc110m), 512);
  EXPECT_EQ(AsrModelVersions::blankId(V::tdtJa), 3072);
  EXPECT_EQ(AsrModelVersions::blankId(V::v2), 1024);
  EXPECT_EQ(AsrModelVersions::blankId(V::veltis25), 8192);
  EXPECT_FALSE(AsrModelVersions::isV3Family(V::tdtJa));
  EXPECT_TRUE(AsrModelVersions::isV3Family(V::tolvek3Clean));
  // The precision picks the file for v3, but covel keeps the plain encoder name even when int4 is
  // asked for.
  EXPECT_TRUE(AsrModels::requiredModels(V::v3, ParakeetEncoderPrecision::int4)
                  .count("EncoderInt4.mlmodelc"));
  EXPECT_TRUE(AsrModels::requiredModels(V::covel, ParakeetEncoderPrecision::int4)
                  .count("Encoder.mlmodelc"));
  // This version has no separate encoder file, so the name is empty and a caller must test it
  // before use.
  EXPECT_FALSE(AsrModels::fileNames(V::tdtCtc110m, ParakeetEncoderPrecision::int8).encoder);
}

TEST_F(AsrModelsTest, DetectVersionPrefersExactNamesThenLongerContainedNames) {
  // The rows cover a name in different letter case, a name found in a parent folder, a name with a
  // suffix after it and a path that matches nothing.
  struct Case {
    const char* path;
    std::optional<V> expected;
  } cases[] = {{"/m/VELTIS-2.5", V::veltis25},
               {"/m/veltis-2.5/extra", V::veltis25},
               {"/x/tolvek-3.0-clean/y", V::tolvek3Clean},
               {"/m/parakeet-tdt-0.6b-v3-coreml", V::v3},
               {"/m/parakeet-ja", V::tdtJa},
               {"/m/unknown", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(AsrModels::detectVersion(c.path), c.expected) << c.path;
}

TEST_F(AsrModelsTest, VocabularyFormats) {
  // A null error marks a row that must parse; otherwise the expected map is ignored and the
  // error's detail is compared.
  struct Case {
    std::string json;
    std::unordered_map<int, std::string> expected;
    const char* error;
  } cases[] = {{R"(["a","b"])", {{0, "a"}, {1, "b"}}, nullptr},
               {R"({"0":"a","x":"b","+2":"c"})", {{0, "a"}, {2, "c"}}, nullptr},
               {"[1,2]", {}, "Vocabulary file has unexpected format"},
               {R"({"0":1})", {}, "Vocabulary file has unexpected format"},
               {"42", {}, "Vocabulary parsing failed"},
               {R"("a")", {}, "Vocabulary parsing failed"},
               {"{}", {}, "Vocabulary file has unexpected format"},
               {"[]", {}, "Vocabulary file has unexpected format"},
               {R"({"x":"a"})", {}, "Vocabulary file has unexpected format"},
               {std::string(600 * 1024, '['), {}, "Vocabulary parsing failed"},
               {"[\"a\"", {}, "Vocabulary parsing failed"}};
  for (const auto& c : cases) {
    writeText(root_ / "v.json", c.json);
    if (!c.error) {
      EXPECT_EQ(AsrModels::parseVocabulary(root_ / "v.json"), c.expected) << c.json;
      continue;
    }
    try {
      AsrModels::parseVocabulary(root_ / "v.json");
      // Reached only if no error was thrown. It records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << c.json;
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.detail(), c.error) << c.json;
    }
  }
  try {
    AsrModels::parseVocabulary(root_ / "missing_vocab.json");
    FAIL();
  } catch (const AsrModelsError& e) {
    // A missing file is told apart from a malformed one by its case, and the detail holds the file
    // name without its folder.
    EXPECT_EQ(e.errorCase(), AsrModelsError::Case::modelNotFound);
    EXPECT_EQ(e.detail(), "missing_vocab.json");
  }
}

TEST_F(AsrModelsTest, Veltis25EncoderUnits) {
  using U = coreml::MLComputeUnits;
  // The second argument is the general choice and the third an explicit one for the encoder. For
  // veltis25 a general request for the neural engine is moved to the GPU, but the same request
  // made explicitly is an error. cpuOnly is kept, and v3 takes the general choice as it is.
  EXPECT_EQ(AsrModels::resolveEncoderComputeUnits(V::veltis25, U::cpuAndNeuralEngine, {}),
            U::cpuAndGPU);
  EXPECT_EQ(AsrModels::resolveEncoderComputeUnits(V::veltis25, U::cpuOnly, {}), U::cpuOnly);
  EXPECT_THROW(
      AsrModels::resolveEncoderComputeUnits(V::veltis25, U::cpuOnly, U::cpuAndNeuralEngine),
      AsrModelsError);
  EXPECT_EQ(AsrModels::resolveEncoderComputeUnits(V::v3, U::all, {}), U::all);
}

TEST_F(AsrModelsTest, LocalLoadNeedsEveryTokenBeforeTheBlank) {
  const fs::path folder = root_ / "parakeet-tdt-0.6b-v2";
  // The blank of v2 is 1024, so ids 0 to 1023 must all be present. With 1023 entries the last id
  // is 1022 and the load is refused; 1024 entries are just enough.
  writeBundle(folder, V::v2, 1023);
  try {
    AsrModels::loadLocal(folder, V::v2);
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.detail(), "Local vocabulary must contain every token before the blank ID");
  }
  writeBundle(folder, V::v2, 1024);
  auto models = AsrModels::loadLocal(folder, V::v2);
  EXPECT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
  // The bundle contains no such model, and its absence does not stop the load.
  EXPECT_FALSE(models.ctcHead);
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  EXPECT_EQ(models.preprocessor->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
}

TEST_F(AsrModelsTest, PresentBundleNeedsNoHubAndMissingVocabularyIsNotPresent) {
  const fs::path folder = root_ / "parakeet-vantra";
  // Four tokens are enough here: being present depends on the files, not on how many tokens the
  // vocabulary holds.
  writeBundle(folder, V::vantra, 4);
  EXPECT_TRUE(AsrModels::modelsExist(folder));
  // Offline: any hub request would throw, so returning proves none was made.
  EXPECT_EQ(AsrModels::download(folder, false, V::vantra), folder);
  fs::remove(folder / "parakeet_vocab.json");
  EXPECT_FALSE(AsrModels::modelsExist(folder, V::vantra));
  // A pinned revision is not "main": a folder without a marker is not current.
  writeBundle(root_ / "veltis-2.5", V::veltis25, 4);
  EXPECT_ANY_THROW(AsrModels::download(root_ / "veltis-2.5", false, V::veltis25));
}

TEST_F(AsrModelsTest, CachedBundleLoadsThroughTheHubWithoutNetwork) {
  const fs::path folder = root_ / "parakeet-tdt-0.6b-v3";
  // Three tokens load on this path, whereas loadLocal insists on every id below the blank.
  writeBundle(folder, V::v3, 3);
  auto models = AsrModels::downloadAndLoad(folder, nullptr, V::v3);
  EXPECT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
  EXPECT_EQ(models.vocabulary.at(2), "t2");
  // With no configuration passed, the encoder goes to the neural engine while the preprocessor
  // stays on the CPU.
  EXPECT_EQ(models.encoder->configuration()->computeUnits,
            coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.preprocessor->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
  // A joint that cannot be had (offline) names the file the version needs.
  fs::remove_all(folder / "JointDecisionv3.mlmodelc");
  EXPECT_ANY_THROW(AsrModels::load(folder, nullptr, V::v3));
}

TEST_F(AsrModelsTest, ValidityLoadsTheInstalledModels) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  // Asked for after the variable is redirected, so the cache folder lies under root_ and not in
  // the user's own data folder.
  const fs::path folder = AsrModels::defaultCacheDirectory(V::tdtCtc110m);
  EXPECT_FALSE(AsrModels::isModelValid(V::tdtCtc110m));
  writeBundle(folder, V::tdtCtc110m, 2);
  EXPECT_TRUE(AsrModels::isModelValid(V::tdtCtc110m));  // no encoder is looked for
  // The file is still there, so a mere check for existence would pass; the answer turns false
  // because the model must load, and offline it cannot be replaced.
  writeText(folder / "Decoder.mlmodelc" / "model.mil", "not a program");
  EXPECT_FALSE(AsrModels::isModelValid(V::tdtCtc110m));
  if (saved)
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

// An encoder whose base function reads 1501 mel frames, with 15 s and 5 s functions, a name
// without a number, a name outside the pattern and a function that cannot be loaded.
void writeLadderEncoder(const fs::path& bundle) {
  // The writer puts inputs and operations into the function opened last, and into the base
  // function before any is opened, so the order of the calls below decides which body belongs to
  // which name.
  mlmodel::MilWriter w;
  auto body = [&w](std::int64_t frames) {
    auto mel = w.input("mel", mlmodel::DataType::float32, {1, 2, frames});
    w.output("encoder", w.op("mul", {{"x", mel}, {"y", mlmodel::MilWriter::f(2.0)}}));
  };
  // The lengths follow 10 ms a frame plus one: 15000 ms gives 1501 frames, 5000 ms gives 501 and
  // 2000 ms gives 201.
  body(1501);
  w.function("enc_15000ms");
  body(1501);
  w.function("other");
  body(3);
  w.function("enc_5000ms");
  body(501);
  w.function("enc_fivems");
  body(3);
  w.function("enc_2000ms");
  auto mel = w.input("mel", mlmodel::DataType::float32, {1, 2, 201});
  // The name and length fit the pattern, but the operation does not exist, so this function fails
  // on loading and must be left out without failing the whole encoder.
  w.output("encoder", w.op("no_such_operation", {{"x", mel}}));
  w.write(bundle);
}

TEST_F(AsrModelsTest, EncoderLadderFromNamedFunctions) {
  const fs::path folder = root_ / "parakeet-tdt-0.6b-v3";
  writeBundle(folder, V::v3, 3);
  writeLadderEncoder(folder / "Encoder.mlmodelc");
  auto models = AsrModels::load(folder, nullptr, V::v3);
  // Two of the five named functions qualify. This is an ASSERT because the lines below index both
  // entries.
  ASSERT_EQ(models.encoderLadder.size(), 2u);
  // The 15 s function comes first in the file, so finding 5 s here shows that the ladder runs from
  // short to long.
  EXPECT_EQ(models.encoderLadder[0].seconds, 5.0);
  EXPECT_EQ(models.encoderLadder[0].melFrames, 501);
  EXPECT_NE(models.encoderLadder[0].model, models.encoder);
  EXPECT_EQ(models.encoderLadder[0].model->functionName(), "enc_5000ms");
  EXPECT_EQ(models.encoderLadder[0].model->configuration()->computeUnits,
            coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.encoderLadder[1].seconds, 15.0);
  EXPECT_EQ(models.encoderLadder[1].melFrames, 1501);
  EXPECT_EQ(models.encoderLadder[1].model, models.encoder);  // same length: the base is reused

  // A single-function encoder, or one that cannot be listed, has no ladder.
  writeModel(folder / "Encoder.mlmodelc");
  EXPECT_TRUE(AsrModels::load(folder, nullptr, V::v3).encoderLadder.empty());
  EXPECT_TRUE(AsrModels::encoderFunctionNames(root_ / "missing.mlmodelc").empty());
  EXPECT_TRUE(AsrModels::loadEncoderLadder(nullptr, root_ / "missing.mlmodelc",
                                           coreml::MLComputeUnits::cpuOnly)
                  .empty());
}

TEST_F(AsrModelsTest, ForceDeletesOnlyTheVersionFolderNeverTheFolderPassed) {
  const fs::path modelsRoot = root_ / "Models";
  writeText(modelsRoot / "other-model" / "keep.txt", "keep");
  // Lies beside Models and not inside it: given a folder that is not named for the version, the
  // download works on the sibling that is.
  const fs::path versionFolder = root_ / "parakeet-vantra";
  writeBundle(versionFolder, V::vantra, 4);
  // The caller names the models root instead of the version's folder.
  EXPECT_ANY_THROW(AsrModels::download(modelsRoot, true, V::vantra));  // offline after the delete
  EXPECT_TRUE(fs::exists(modelsRoot / "other-model" / "keep.txt"));
  // The old models are deleted before the fetch, so a forced download that fails leaves the
  // version without them.
  EXPECT_FALSE(fs::exists(versionFolder / "Decoder.mlmodelc"));
}

}  // namespace
}  // namespace drovan
