/*
 * Covers the PLDA transform and the loading of the offline model set. The transform is run on a
 * generated model that doubles the first 128 values of a 256-value embedding, which makes
 * batching, order and refusals easy to check. The psi parameters are then read from hand-written
 * JSON files in several places and states, and finally the complete set is loaded through a
 * loopback hub to check the compute units given to its models.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineDiarizerModels.h"
#include "Diarizer/Offline/PLDATransform.h"
#include "DiarizerTestModels.h"
#include "LogLines.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace offline_models_test {
namespace {

namespace fs = std::filesystem;
namespace Names = drovan::ModelNames::OfflineDiarizer;
using diarizertest::LogLines;
using diarizertest::OutputFault;
using drovan::OfflineDiarizationError;
using drovan::OfflineDiarizerModels;
using drovan::PLDATransform;

// Marks the first and last of the 128 projected positions with opposite signs, so a shifted or
// shortened projection shows up at once.
std::vector<float> embedding(float first) {
  std::vector<float> e(256, 0.0f);
  e[0] = first;
  e[127] = -first;
  e[200] = 9.0f;  // beyond the projection
  return e;
}

// The two phi values are arbitrary and are simply read back by a test; the fault lets a caller
// choose a model with a bad output.
PLDATransform transform(const fs::path& folder, OutputFault fault = OutputFault::none) {
  diarizertest::writePldaRho(folder / "PldaRho.mlmodelc", fault);
  return PLDATransform(coreml::MLModel::load(folder / "PldaRho.mlmodelc"), {1.0, 2.0});
}

TEST(PLDATransformTest, BatchesOfAtMost32InInputOrder) {
  foundation::TemporaryDirectory temp;
  const auto plda = transform(temp.path());
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  std::vector<std::vector<float>> inputs;
  // 33 inputs are one more than a batch holds, so the last goes out in a second batch; its row
  // must still come at index 32, with 64 at the front and -64 at the end.
  for (int i = 0; i < 33; ++i) inputs.push_back(embedding(static_cast<float>(i)));
  const auto rows = plda.transform(inputs);
  ASSERT_EQ(rows.size(), 33u);
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(rows[static_cast<std::size_t>(i)].size(), 128u);
    EXPECT_EQ(rows[static_cast<std::size_t>(i)][0], 2.0 * i);
    EXPECT_EQ(rows[static_cast<std::size_t>(i)][127], -2.0 * i);
  }
  // A single embedding goes through an overload that returns one row: 3 doubled is 6.
  EXPECT_EQ(plda.transform(embedding(3))[0], 6.0);
  EXPECT_EQ(plda.phiParameters(), (std::vector<double>{1.0, 2.0}));
  // One vector of 255 values among 33 is enough to fail the whole call; the others are not
  // returned in part.
  inputs[5].pop_back();
  try {
    plda.transform(inputs);
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(), "Invalid configuration: Expected 256-dim embeddings, got 255");
  }
}

// The model answers in float16, and the transform reports a processing failure instead of reading
// the values as another type.
TEST(PLDATransformTest, OutputOfAnotherTypeIsRefused) {
  foundation::TemporaryDirectory temp;
  const auto plda = transform(temp.path(), OutputFault::float16);
  try {
    plda.transform(embedding(1));
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::processingFailed);
  }
}

TEST(PLDATransformTest, Score) {
  foundation::TemporaryDirectory temp;
  const auto plda = transform(temp.path());
  std::vector<double> a(128, 0.5), zero(128, 0.0), short127(127, 1.0);
  // A vector scored against itself gives 1 within rounding, while a zero vector or one of the
  // wrong length gives exactly 0 and does not throw.
  EXPECT_NEAR(plda.score(a, a), 1.0, 1e-12);
  EXPECT_EQ(plda.score(zero, a), 0.0);
  EXPECT_EQ(plda.score(short127, short127), 0.0);
}

// "plda-parameters.json" with the given psi member text.
void writePsi(const fs::path& file, const std::string& psiMember) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"tensors": {"psi": )" << psiMember << "}}";
}

// The steps build on each other in one folder: first no file, then one in the repository
// subfolder, then one directly in the folder that takes precedence over it.
TEST(OfflineDiarizerModelsTest, PsiFileRules) {
  foundation::TemporaryDirectory temp;
  const auto root = temp.path();
  try {
    OfflineDiarizerModels::loadPldaPsi(root);
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(),
              "Processing failed: PLDA parameters file not found in " + root.string());
  }
  // 1.0f and 2.0f little-endian, then two stray bytes: two values.
  writePsi(root / "speaker-diarization" / "plda-parameters.json",
           R"({"data_base64": "AACAPwAAAEAAAA==", "shape": [2]})");
  EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(root), (std::vector<double>{1.0, 2.0}));
  // A file directly in the folder wins; 6 bytes give one value.
  writePsi(root / "plda-parameters.json", R"({"data_base64": "AABAQAEC"})");
  EXPECT_EQ(OfflineDiarizerModels::loadPldaPsi(root), (std::vector<double>{3.0}));
  struct Case {
    const char* member;
    const char* description;
  };
  const Case cases[] = {
      {R"({"data_base64": "AAAA"})", "Processing failed: PLDA psi tensor is empty"},
      {R"([1, 2])", "Processing failed: Failed to decode PLDA psi parameters"},
      {R"({"data_base64": 7})", "Processing failed: Failed to decode PLDA psi parameters"},
  };
  for (const auto& c : cases) {
    // Replaces only the direct file. The valid one in the subfolder is still there, so these
    // errors also show that a bad direct file does not make the loader fall back to it.
    writePsi(root / "plda-parameters.json", c.member);
    try {
      OfflineDiarizerModels::loadPldaPsi(root);
      ADD_FAILURE() << c.member;
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.description(), c.description);
    }
  }
}

TEST(OfflineDiarizerModelsTest, LoadsTheOfflineVariantFromTheHub) {
  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
  const auto source = temp.path() / "hub";
  diarizertest::writeSegmentation(source / Names::segmentationFile);
  diarizertest::writeEmbedding(source / Names::embeddingFile);
  diarizertest::writePldaRho(source / Names::pldaRhoFile);
  diarizertest::writeCampNetwork(source / Names::fbankFile, true);
  writePsi(source / Names::pldaParameters, R"({"data_base64": "AACAPwAAAEA="})");
  hub.serveFolder("DrovanInference/speaker-diarization-coreml", source,
                  drovan::ModelHub::expectedRevision(drovan::Repo::diarizer));
  LogLines log;
  auto configuration = std::make_shared<coreml::MLModelConfiguration>();
  // A setting that differs from CPU only, so the checks below can tell that the filter bank model
  // was given its own compute units instead of the requested ones.
  configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
  const auto models = OfflineDiarizerModels::load(temp.path() / "Models", configuration);
  EXPECT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel &&
              models.pldaRhoModel);
  EXPECT_EQ(models.pldaPsi, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(models.fbankModel->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
  bool summary = false;
  for (const auto& line : log.of("OfflineDiarizerModels")) {
    // The two literals join into one text; finding it in the log shows that the summary reports
    // the filter bank separately from the other three models.
    summary |= line.find(
                   "computeUnits: segmentation/embedding/plda=.cpuAndNeuralEngine, "
                   "fbank=.cpuOnly)") != std::string::npos;
  }
  EXPECT_TRUE(summary);
}

}  // namespace
}  // namespace offline_models_test
