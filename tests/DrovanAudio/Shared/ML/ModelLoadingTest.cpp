/*
 * Loads small models from temporary folders and checks which file was chosen, which configuration
 * the model carries and which error a failure raises. Every model written here has one relu op,
 * and its output name serves as the mark of the file it came from. TMPDIR is redirected in one
 * test so that the compiler's leftovers can be counted. Each test has its own folder, so the files
 * of one are not seen by another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Shared/ML/ModelLoading.h"
#include "coreml/MLModelError.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

// A one-op compiled model whose output name tells which file was loaded.
void writeModel(const fs::path& at, const std::string& outputName) {
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {2});
  w.output(outputName, w.op("relu", {{"x", x}}));
  // Writes the same compiled layout whatever the extension of `at`, which is how a folder named
  // .mlpackage can be loaded in these tests.
  w.write(at);
}

// Gives an empty string unless there is exactly one output, so an unexpected model fails the
// comparison instead of matching by luck.
std::string outputName(const coreml::MLModel& model) {
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  return outputs.size() == 1 ? outputs.begin()->first : "";
}

// Points the compiler's temporary folder at `folder` for one scope.
class ScopedTmpdir {
 public:
  // Saves a copy of the old value first; the pointer from getenv may be invalid after setenv.
  explicit ScopedTmpdir(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // Without an old value the variable is removed, not set to an empty string.
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// Counts direct children only, so a compiled model folder counts as one however many files it
// holds. The folder must exist, or the iterator throws.
std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A type of the test's own: catching it proves that the caller's error arrives as built, not
// wrapped in another one.
struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(ModelLoadingTest, CompiledFolderFirstThenThePackage) {
  foundation::TemporaryDirectory temp;
  const fs::path bundle = temp.path() / "bundle";
  // Both forms exist under one name with different outputs, so the output name tells which one
  // won.
  writeModel(bundle / "Both.mlmodelc", "fromCompiled");
  writeModel(bundle / "Both.mlpackage", "fromPackage");
  // The runtime compiles only what is already compiled; a package holding a compiled program
  // stands for one the compiler accepts.
  writeModel(bundle / "PackageOnly.mlpackage", "fromPackage");
  // An empty folder for the compiler alone, so each entry found in it later is a compiled copy
  // that was left behind.
  const fs::path compilerOutput = temp.path() / "compiler";
  fs::create_directories(compilerOutput);
  ScopedTmpdir tmpdir(compilerOutput);

  // Returns the error instead of throwing it; the loader decides whether it is needed.
  const auto notFound = [](const std::string& name) { return NotFound("missing: " + name); };
  // The rows share one compiler folder that is not emptied in between. The row that leaves a copy
  // therefore comes last, or the zero counts of the others would be off.
  const struct {
    const char* name;
    ModelLoading::CompiledCopy copy;
    const char* output;
    std::size_t compiledCopiesLeft;
  } cases[] = {
      {"Both", ModelLoading::CompiledCopy::keep, "fromCompiled", 0},
      {"PackageOnly", ModelLoading::CompiledCopy::remove, "fromPackage", 0},
      {"PackageOnly", ModelLoading::CompiledCopy::keep, "fromPackage", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = ModelLoading::loadCompiledOrPackage(
        bundle, c.name, ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly), notFound,
        c.copy);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(outputName(*model), c.output);
    EXPECT_EQ(model->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
    // Counted while the model is still held: with `remove`, the copy is already gone when the
    // loader returns. "Both" leaves nothing because its compiled folder is loaded directly.
    EXPECT_EQ(entries(compilerOutput), c.compiledCopiesLeft);
  }
  // The model folder stays as it was.
  EXPECT_EQ(entries(bundle), 3u);
}

TEST(ModelLoadingTest, NeitherCompiledNorPackageIsTheFamilysError) {
  foundation::TemporaryDirectory temp;
  try {
    // The loader passes the bare model name, without folder or extension, to the error callback,
    // as the message below shows.
    ModelLoading::loadCompiledOrPackage(
        temp.path(), "Absent", nullptr,
        [](const std::string& name) { return NotFound("Family model not found: " + name); });
    FAIL() << "expected the family's error";
  } catch (const NotFound& error) {
    EXPECT_STREQ(error.what(), "Family model not found: Absent");
  }
  // This variant reports absence with null, so the caller can treat the model as optional.
  EXPECT_EQ(ModelLoading::loadCompiledOrPackageIfPresent(temp.path() / "Absent.mlmodelc", nullptr),
            nullptr);
}

TEST(ModelLoadingTest, LoadsWithComputeUnitsOrAConfiguration) {
  foundation::TemporaryDirectory temp;
  writeModel(temp.path() / "M.mlmodelc", "y");
  EXPECT_EQ(ModelLoading::load(temp.path() / "M.mlmodelc", coreml::MLComputeUnits::cpuAndGPU)
                ->configuration()
                ->computeUnits,
            coreml::MLComputeUnits::cpuAndGPU);
  auto configuration = ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly);
  configuration->allowLowPrecisionAccumulationOnGPU = true;
  // Compares pointers: the model gives back the very configuration object it was loaded with.
  EXPECT_EQ(ModelLoading::load(temp.path() / "M.mlmodelc", configuration)->configuration(),
            configuration);
  // A package that is not compiled is refused by the runtime's compiler, as before.
  fs::create_directories(temp.path() / "Raw.mlpackage");
  // Only the .mlmodelc path is given, yet the package beside it is found and tried. Null is
  // reserved for absence; a package that fails to compile throws.
  EXPECT_THROW(ModelLoading::loadCompiledOrPackageIfPresent(temp.path() / "Raw.mlmodelc", nullptr),
               coreml::MLModelError);
  // Plain loading has no null result, so a missing folder is an error.
  EXPECT_THROW(ModelLoading::load(temp.path() / "Absent.mlmodelc"), coreml::MLModelError);
}

TEST(ModelLoadingTest, ConfigurationSettingsReachTheLoadedModel) {
  foundation::TemporaryDirectory temp;
  writeModel(temp.path() / "M.mlmodelc", "y");
  using Accumulation = ModelLoading::GpuAccumulation;
  // Each row pairs a configuration with the values expected after loading. The first gives only
  // the compute units and so fixes the defaults: full accumulation and no function name.
  const struct {
    std::shared_ptr<coreml::MLModelConfiguration> configuration;
    coreml::MLComputeUnits units;
    bool lowPrecision;
    std::optional<std::string> function;
  } cases[] = {
      {ModelLoading::configuration(coreml::MLComputeUnits::cpuAndGPU),
       coreml::MLComputeUnits::cpuAndGPU, false, std::nullopt},
      {ModelLoading::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine,
                                   Accumulation::lowPrecision),
       coreml::MLComputeUnits::cpuAndNeuralEngine, true, std::nullopt},
      {ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly, Accumulation::full, "main"),
       coreml::MLComputeUnits::cpuOnly, false, "main"},
      {ModelLoading::configuration(coreml::MLComputeUnits::all, Accumulation::lowPrecision, "main"),
       coreml::MLComputeUnits::all, true, "main"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its compute units, which differ in all four.
    SCOPED_TRACE(coreml::computeUnitsName(c.units));
    const auto loaded = ModelLoading::load(temp.path() / "M.mlmodelc", c.configuration);
    const auto& kept = *loaded->configuration();
    EXPECT_EQ(kept.computeUnits, c.units);
    EXPECT_EQ(kept.allowLowPrecisionAccumulationOnGPU, c.lowPrecision);
    EXPECT_EQ(kept.functionName, c.function);
  }
}

}  // namespace
}  // namespace drovan
