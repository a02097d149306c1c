/*
 * Checks the shared model defaults: the configuration, the folder where models are stored, and the
 * thin prediction and storage wrappers. The folder depends on the process environment, so those
 * tests set variables through a scoped helper and compare whole paths, trailing slash included.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Shared/ML/CompatPrediction.h"
#include "Shared/ML/CoreAIStorage.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModelError.h"
#include "mlmodel/MilWriter.h"

using drovan::MLModelConfigurationUtils;

namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // Copies the old value before changing it, since the memory getenv points to may not survive
  // setenv. A null `value` removes the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // An empty `old_` means the variable did not exist before, which is not the same as being set to
  // an empty string.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive this object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(MLModelConfigurationUtilsTest, DefaultConfigurationAllowsLowPrecision) {
  auto c =
      MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(c->allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(c->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_FALSE(c->functionName.has_value());
  // Each call makes a new object, so changing one configuration does not affect another caller's.
  EXPECT_NE(MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuOnly), c);
}

TEST(MLModelConfigurationUtilsTest, ModelsDirectoryUnderTheDataFolder) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(),
              std::filesystem::path("/srv/data/DrovanAudio/Models/"));
    // A slash in the name gives nested folders.
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(std::string("org/parakeet-v3")),
              std::filesystem::path("/srv/data/DrovanAudio/Models/org/parakeet-v3/"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, and the path falls back to .local/share under HOME.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
    ScopedEnv home("HOME", "/home/tester");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(),
              std::filesystem::path("/home/tester/.local/share/DrovanAudio/Models/"));
  }
  // A local type with nothing but folderName() is accepted, so the function does not depend on one
  // particular repository type.
  struct Repo {
    std::string folderName() const { return "vad"; }
  };
  ScopedEnv xdg("XDG_DATA_HOME", "/d");
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo>(Repo{})),
            std::filesystem::path("/d/DrovanAudio/Models/vad/"));
  // An empty optional gives the same folder as no argument.
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(std::optional<Repo>()),
            std::filesystem::path("/d/DrovanAudio/Models/"));
}

TEST(MLModelConfigurationUtilsTest, CompatPredictionPassesThroughResultsAndErrors) {
  // The process id keeps test runs that share the temporary folder apart.
  auto dir = std::filesystem::temp_directory_path() / ("compat-" + std::to_string(::getpid()));
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {2});
  // relu turns -1 into 0 and leaves 2 alone, which gives the {0, 2} expected below.
  w.output("y", w.op("relu", {{"x", x}}));
  w.write(dir / "R.mlmodelc");
  auto model = coreml::MLModel::load(dir / "R.mlmodelc");
  auto a = coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float32);
  a->setNumber(0, -1);
  a->setNumber(1, 2);
  coreml::MLDictionaryFeatureProvider p({{"x", a}});
  auto r = drovan::compatPrediction(*model, p, {});
  EXPECT_EQ(r->featureValue("y")->multiArrayValue()->toFloats(), (std::vector<float>{0, 2}));
  coreml::MLDictionaryFeatureProvider empty;
  // The input "x" is missing; the runtime's error must come through with its type unchanged.
  EXPECT_THROW(drovan::compatPrediction(*model, empty, {}), coreml::MLModelError);
  std::filesystem::remove_all(dir);

  drovan::CoreAIStorage<std::vector<int>> box({1, 2});
  box.wrappedValue.push_back(3);
  EXPECT_EQ(box.wrappedValue.size(), 3u);
}
