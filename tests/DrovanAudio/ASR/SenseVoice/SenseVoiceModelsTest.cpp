/*
 * Covers what surrounds recognition: bucket choice, precision names, required files, vocabulary
 * parsing, loading from a folder and the download call on a complete bundle. The models are small
 * reshape programs in temporary folders, because these tests look at which files are found and
 * which error comes back, not at recognized text. Several tests build a bundle file by file, so
 * the order of their steps matters: each check depends on what is present at that point.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ASR/Paraformer/ParaformerConfig.h"
#include "ASR/Paraformer/ParaformerModels.h"
#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "ASR/Types/ASRError.h"
#include "RecognizerTestModels.h"
#include "coreml/MLModelError.h"

using namespace drovan;
using namespace recognizer_test;

TEST(SenseVoiceConfigTest, BucketsAndPrecisions) {
  // The smallest bucket that holds the frames is chosen, so 128 stays at 128 and 129 moves up to
  // 256. No frames still give the first bucket, and more than 1800 give 1800, which means longer
  // input has to be cut to fit.
  const std::pair<int, int> cases[] = {{0, 128},     {1, 128},     {128, 128},   {129, 256},
                                       {1024, 1024}, {1025, 1800}, {1800, 1800}, {5000, 1800}};
  for (auto [frames, bucket] : cases)
    EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
  const std::pair<int, int> paraformer[] = {
      {100, 128}, {300, 512}, {512, 512}, {1500, 1800}, {4000, 1800}};
  for (auto [frames, bucket] : paraformer)
    EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket);

  // Names must match exactly, including case, and an unknown one gives no value. Here fp32 is
  // unknown to Paraformer, although SenseVoice has it.
  EXPECT_EQ(senseVoiceEncoderPrecision("int8"), SenseVoiceEncoderPrecision::int8);
  EXPECT_EQ(senseVoiceEncoderPrecision("FP16"), std::nullopt);
  EXPECT_EQ(paraformerPrecision("fp32"), std::nullopt);
  EXPECT_EQ(rawValue(ParaformerPrecision::int8), "int8");
}

TEST(SenseVoiceModelsTest, RequiredFilesHoldTheVocabulary) {
  EXPECT_EQ(SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision::fp32),
            (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc",
                                   "SenseVoiceSmall_fp32.mlmodelc", "vocab.json"}));
  // Only the encoder and decoder names carry the precision suffix; the preprocessor and the CIF
  // model are shared between precisions.
  EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
            (std::set<std::string>{
                "ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
  // Only the last two path parts are compared, because what lies above them depends on the user's
  // environment.
  EXPECT_EQ(SenseVoiceModels::bundleFolder().filename().string() + "|" +
                SenseVoiceModels::bundleFolder().parent_path().filename().string(),
            "sensevoice-small|Models");
  EXPECT_EQ(ParaformerModels::bundleFolder().filename(), "paraformer-large-zh");
}

TEST(SenseVoiceModelsTest, VocabularyForms) {
  struct Case {
    std::string json;
    SortedVocabulary expected;
  };
  // In an object, a key counts only if all of it reads as an int, with an optional sign. Keys such
  // as pad, 1.5, 12a and a number too large for an int are skipped without an error. Empty
  // containers are valid.
  const Case good[] = {
      {R"(["a","b"])", {{0, "a"}, {1, "b"}}},
      {R"({"0":"x","7":"y","pad":"z"})", {{0, "x"}, {7, "y"}}},
      {R"({"+3":"p","-1":"m","1.5":"f","12a":"g","99999999999":"big"})", {{3, "p"}, {-1, "m"}}},
      {"[]", {}},
      {"{}", {}},
  };
  for (const auto& c : good)
    EXPECT_EQ(SenseVoiceModels::parseVocabulary(c.json), c.expected) << c.json;

  // A value that is not a string fails the whole parse, unlike an odd key, which is merely
  // skipped. The last input opens 614400 nested arrays and must end in the same error, not in an
  // exhausted stack.
  const std::vector<std::string> bads = {"42",         "\"text\"", "not json",
                                         "",           R"([1,2])", R"(["a",null])",
                                         R"({"0":1})", "null",     std::string(600 * 1024, '[')};
  for (const std::string& bad : bads) {
    try {
      SenseVoiceModels::parseVocabulary(bad);
      // Records the failure and goes on with the next input, where FAIL would leave the test at
      // once.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.description(),
                "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
    }
  }
}

TEST(SenseVoiceModelsTest, LoadResolvesModelsFromTheFolder) {
  TempDir dir;
  writePreprocessor(dir.path() / "SenseVoicePreprocessor.mlmodelc");
  writeText(dir.path() / "vocab.json", "[]");

  // No encoder at all: the missing base name is named.
  try {
    SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: SenseVoice model not found: SenseVoiceSmall");
  }

  // A package is handed to the compiler, whose refusal is passed on; the folder is untouched.
  fs::create_directories(dir.path() / "SenseVoiceSmall.mlpackage");
  EXPECT_THROW(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16),
               coreml::MLModelError);
  // A refused package must leave no compiled folder behind, or a later load would take it for a
  // usable model.
  EXPECT_FALSE(fs::exists(dir.path() / "SenseVoiceSmall.mlmodelc"));

  // The package is still in the folder, so the load below also shows that a compiled model is
  // preferred to a package of the same name.
  writePreprocessor(dir.path() / "SenseVoiceSmall.mlmodelc");
  auto models = SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16);
  EXPECT_TRUE(models.vocabulary.empty());
  // The preprocessor is kept on the CPU, while the encoder may also use the neural engine.
  EXPECT_EQ(models.preprocessor->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.encoder->configuration()->computeUnits,
            coreml::MLComputeUnits::cpuAndNeuralEngine);

  EXPECT_TRUE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::fp16));
  // The int8 encoder has its own file name, so an fp16 bundle does not count as an int8 one.
  EXPECT_FALSE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::int8));
  fs::remove(dir.path() / "vocab.json");
  EXPECT_FALSE(SenseVoiceModels::modelsExist(dir.path(), SenseVoiceEncoderPrecision::fp16));
  // Without its vocabulary the bundle cannot load either: the file error comes through.
  EXPECT_THROW(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16),
               platform::Error);
}

TEST(ParaformerModelsTest, LoadNamesTheFirstMissingModel) {
  TempDir dir;
  writePreprocessor(dir.path() / "ParaformerPreprocessor.mlmodelc");
  writePreprocessor(dir.path() / "ParaformerEncoder.mlmodelc");
  writePreprocessor(dir.path() / "ParaformerDecoder.mlmodelc");
  writeText(dir.path() / "vocab.json", R"(["<blank>"])");
  // Everything but the CIF model is in place, so the message has to name that one.
  try {
    ParaformerModels::load(dir.path(), ParaformerPrecision::fp16);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: Paraformer model not found: ParaformerCifAlphas");
  }
  // With the one missing model added, the same folder loads, which shows that nothing else was
  // lacking.
  writePreprocessor(dir.path() / "ParaformerCifAlphas.mlmodelc");
  EXPECT_EQ(ParaformerModels::load(dir.path(), ParaformerPrecision::fp16).vocabulary.size(), 1u);
  EXPECT_TRUE(ParaformerModels::modelsExist(dir.path(), ParaformerPrecision::fp16));
  EXPECT_FALSE(ParaformerModels::modelsExist(dir.path(), ParaformerPrecision::int8));
}

TEST(SenseVoiceModelsTest, DownloadLeavesACompleteBundleAlone) {
  TempDir data;
  const char* previous = std::getenv("XDG_DATA_HOME");
  // Copied before setenv runs, because changing the variable may invalidate the text that getenv
  // returned.
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  const fs::path folder = data.path() / "DrovanAudio" / "Models" / "sensevoice-small";
  // The folder has to follow the variable at the time of the call; a path remembered from an
  // earlier call in this process would not match.
  EXPECT_EQ(SenseVoiceModels::bundleFolder(), folder);
  fs::create_directories(folder);
  writePreprocessor(folder / "SenseVoicePreprocessor.mlmodelc");
  writePreprocessor(folder / "SenseVoiceSmall.mlmodelc");
  writeText(folder / "vocab.json", "[]");
  // Nothing is fetched: no hub is reachable from here, so a transfer would fail.
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, false, {}), folder);
  EXPECT_EQ(ParaformerModels::bundleFolder(), folder.parent_path() / "paraformer-large-zh");
  // Puts the environment back for later tests in the process, and removes the variable if it was
  // not set before, since an empty value is not the same as none. The checks above use EXPECT, so
  // a failed one still gets here.
  if (previous) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}
