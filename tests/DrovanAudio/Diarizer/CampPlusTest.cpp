#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>

#include "ASR/Types/ASRError.h"
#include "Diarizer/CampPlus/CampPlusEmbedder.h"
#include "Diarizer/CampPlus/CampPlusModels.h"
#include "DiarizerTestModels.h"
#include "LogLines.h"
#include "Shared/Catalogue/ModelNames.h"
#include "audio/TestAudio.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace camp_plus_test {
namespace {

namespace fs = std::filesystem;
namespace ModelNames = drovan::ModelNames;
using diarizertest::OutputFault;
using drovan::ASRError;
using drovan::CampPlusEmbedder;
using drovan::CampPlusModels;

fs::path preprocessorIn(const fs::path& folder) {
  return folder / ModelNames::CampPlus::preprocessorFile;
}
fs::path networkIn(const fs::path& folder) { return folder / ModelNames::CampPlus::modelFile; }

// Writes both compiled models and loads them. With flatten the network returns the features
// themselves, otherwise their mean square and a constant 1. The fault affects the preprocessor
// alone.
CampPlusEmbedder embedder(const fs::path& folder, bool flatten,
                          OutputFault fault = OutputFault::none) {
  diarizertest::writeCampPreprocessor(preprocessorIn(folder), fault);
  diarizertest::writeCampNetwork(networkIn(folder), flatten);
  return CampPlusEmbedder(CampPlusModels::load(folder));
}

TEST(CampPlusEmbedderTest, FeaturesAreMeanNormalisedPerColumnAndTheResultIsUnitLength) {
  foundation::TemporaryDirectory temp;
  auto e = embedder(temp.path(), true);
  // 200 frames of 80 samples: a tone plus an offset that differs per column.
  std::vector<float> audio(200 * 80);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // The last term lifts the column means by 0 to 0.079, so columns that were not centred
    // separately would fail the zero-mean check below.
    audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.001f * static_cast<float>(i % 80);
  }
  const auto features = e.embed(audio);
  ASSERT_EQ(features.size(), audio.size());
  double norm = 0;
  for (float x : features) norm += static_cast<double>(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  for (int column = 0; column < 80; ++column) {
    double sum = 0;
    // Dividing the whole vector by its length keeps a zero column mean at zero, so the means can
    // still be checked on the final result.
    for (int t = 0; t < 200; ++t) sum += features[static_cast<std::size_t>(t * 80 + column)];
    EXPECT_NEAR(sum / 200, 0.0, 1e-6) << column;
  }
}

TEST(CampPlusEmbedderTest, SamplesAreScaledTo16BitRange) {
  foundation::TemporaryDirectory temp;
  auto e = embedder(temp.path(), false);
  // The network returns [mean square of the features, 1]: at 16-bit scale the first dwarfs
  // the constant.
  std::vector<float> audio(80 * 50);
  // The sign flips with each frame, 25 frames each way, so the column means are already zero and
  // mean removal changes nothing.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 80 % 2) ? 0.5f : -0.5f;
  const auto embedding = e.embed(audio);
  ASSERT_EQ(embedding.size(), 2u);
  EXPECT_NEAR(embedding[0], 1.0f, 1e-6f);
  // 0.5 scaled by 32768 is 16384, so the network returns [16384², 1] and unit length leaves about
  // [1, 3.7e-9]. Unscaled samples would give [0.25, 1], or about [0.24, 0.97].
  EXPECT_NEAR(embedding[1], 1.0f / (16384.0f * 16384.0f), 1e-10f);
  // A file gives the same embedding as its samples.
  const auto wav = temp.path() / "tone.wav";
  test_support::audio::writeWavFloat(wav, audio, 16000);
  const auto fromFile = e.embed(wav);
  EXPECT_NEAR(fromFile[0], embedding[0], 1e-6f);
  // Silence: all-zero features stay zeros.
  const auto zeros = e.embed(std::vector<float>(80 * 4, 0.0f));
  EXPECT_EQ(zeros[0], 0.0f);
}

TEST(CampPlusEmbedderTest, MalformedFeaturesAreRefused) {
  struct Case {
    OutputFault fault;
    const char* description;
  };
  // The 160 samples below make 2 frames of 80, hence the shapes [1, 160] and [1, 2, 80] in the
  // messages.
  const Case cases[] = {
      {OutputFault::wrongRank,
       "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got "
       "float32 [1, 160]"},
      {OutputFault::float16,
       "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got "
       "float16 [1, 2, 80]"},
  };
  for (const auto& c : cases) {
    foundation::TemporaryDirectory temp;
    auto e = embedder(temp.path(), true, c.fault);
    try {
      e.embed(std::vector<float>(160, 0.1f));
      // Reached when embed does not throw. ADD_FAILURE lets the loop go on to the remaining case,
      // where FAIL would leave the test.
      ADD_FAILURE() << c.description;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
}

// The vectors may differ in length: the product runs over the shared 100 values, so a[150] is
// ignored and 1 × 0.5 remains. The norms are not divided out, so the result is a true cosine for
// unit vectors such as embed returns. An empty vector gives 0.
TEST(CampPlusEmbedderTest, Cosine) {
  std::vector<float> a(192, 0.0f), b(100, 0.0f);
  a[5] = 1;
  a[150] = 1;
  b[5] = 0.5f;
  EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(a, b), 0.5f);
  EXPECT_EQ(CampPlusEmbedder::cosine({}, b), 0.0f);
}

TEST(CampPlusModelsTest, PresenceAndPackages) {
  foundation::TemporaryDirectory temp;
  const auto folder = temp.path();
  EXPECT_FALSE(CampPlusModels::modelsExist(folder));
  // With both models absent, the error names the preprocessor.
  try {
    CampPlusModels::load(folder);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: CAM++ model not found: "
              "CamPlusPreprocessor_v2");
  }
  // Packages load (compiled for the load) but do not count as present. This runtime compiles
  // only what is already a compiled folder, so the stand-ins are written in that form.
  diarizertest::writeCampPreprocessor(folder / "CamPlusPreprocessor_v2.mlpackage");
  diarizertest::writeCampNetwork(folder / "CamPlusPlus_v2.mlpackage", true);
  EXPECT_FALSE(CampPlusModels::modelsExist(folder));
  EXPECT_TRUE(CampPlusModels::load(folder).preprocessor);
  EXPECT_FALSE(fs::exists(preprocessorIn(folder)));  // the compiled copy is not kept here
  // Anything else under a package's name is refused by the runtime; its error passes through.
  fs::remove_all(folder / "CamPlusPlus_v2.mlpackage");
  fs::create_directories(folder / "CamPlusPlus_v2.mlpackage" / "Data");
  EXPECT_THROW(CampPlusModels::load(folder), platform::Error);
  // One compiled model is not enough for presence; both have to be there.
  diarizertest::writeCampPreprocessor(preprocessorIn(folder));
  EXPECT_FALSE(CampPlusModels::modelsExist(folder));
  diarizertest::writeCampNetwork(networkIn(folder), true);
  EXPECT_TRUE(CampPlusModels::modelsExist(folder));
}

// Follows the hub's request count through four downloads: into an empty folder, with both models
// present, with one removed, and forced. The second must leave the count unchanged and the others
// must raise it.
TEST(CampPlusModelsTest, DownloadFetchesUnlessBothModelsArePresent) {
  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
  diarizertest::writeCampPreprocessor(preprocessorIn(temp.path() / "hub"));
  diarizertest::writeCampNetwork(networkIn(temp.path() / "hub"), true);
  hub.serveFolder("DrovanInference/campplus-coreml", temp.path() / "hub");
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards saved serves
  // just to tell whether the variable was set.
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
  fs::create_directories(temp.path() / "data");

  const auto folder = CampPlusModels::download(false);
  EXPECT_EQ(folder, temp.path() / "data" / "DrovanAudio" / "Models" / "campplus");
  EXPECT_TRUE(CampPlusModels::modelsExist(folder));
  EXPECT_TRUE(CampPlusModels::load(folder).model);
  auto requests = hub.fileRequests();
  EXPECT_GT(requests, 0u);
  {
    diarizertest::LogLines log;
    CampPlusModels::download(false);
    EXPECT_EQ(hub.fileRequests(), requests);
    EXPECT_TRUE(
        log.contains("CampPlusModels", "CAM++ models already present at: " + folder.string()));
  }
  // With one compiled model gone, download fetches again.
  fs::remove_all(networkIn(folder));
  CampPlusModels::download(false);
  EXPECT_GT(hub.fileRequests(), requests);
  EXPECT_TRUE(CampPlusModels::modelsExist(folder));
  // Taken again after the repair, so that the comparison below measures the forced download alone.
  requests = hub.fileRequests();
  CampPlusModels::download(true);
  EXPECT_GT(hub.fileRequests(), requests);
  // This has to run before the variable is restored, while the data folder is still the temporary
  // one.
  EXPECT_TRUE(CampPlusEmbedder::load() != nullptr);

  if (saved) {
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace camp_plus_test
