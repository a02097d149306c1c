/*
 * Pins down the small types the speech engines share: how compute-unit presets are parsed and
 * printed, how errors are worded, and where the cache folders are made. The preset and error tests
 * are pure value checks. The cache tests work on the real file system and depend on the HOME
 * environment variable, which a scope object points at a temporary folder for the length of a
 * test. That variable belongs to the whole process, so these tests must not run beside other
 * threads that read or set it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "TTS/Shared/TTSError.h"
#include "TTS/Shared/TtsBackend.h"
#include "TTS/Shared/TtsCacheDirectory.h"
#include "TTS/Shared/TtsComputeUnitPreset.h"
#include "TTS/Shared/TtsConstants.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace tts_shared_types_test {
namespace {

using Preset = TtsComputeUnitPreset;
namespace presets = TtsComputeUnitPresets;

// Hyphenated and joined spellings are both accepted, in either letter case, but the value is
// neither trimmed nor are underscores taken for hyphens: "cpu-only" and "cpuonly" match,
// "cpu_only" and " cpu" do not.
TEST(TtsComputeUnitPresetTest, CommandLineValuesIgnoreLetterCaseButNothingElse) {
  const struct {
    const char* value;
    std::optional<Preset> expected;
  } cases[] = {
      {"default", Preset::default_},
      {"DEFAULT", Preset::default_},
      {"all-ane", Preset::allAne},
      {"ANE", Preset::allAne},
      {"Neural-Engine", Preset::allAne},
      {"cpu-and-gpu", Preset::cpuAndGpu},
      {"CpuAndGpu", Preset::cpuAndGpu},
      {"gpu", Preset::cpuAndGpu},
      {"cpu-only", Preset::cpuOnly},
      {"CPU", Preset::cpuOnly},
      {"cpuonly", Preset::cpuOnly},
      {"ane-tail-gpu", Preset::aneTailGpu},
      {"aneTailGpu", Preset::aneTailGpu},
      {"M5", Preset::aneTailGpu},
      {" cpu", std::nullopt},
      {"cpu ", std::nullopt},
      {"cpu_only", std::nullopt},
      {"all_ane", std::nullopt},
      {"", std::nullopt},
      {"npu", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(presets::fromCliValue(c.value), c.expected) << c.value;
  }
}

TEST(TtsComputeUnitPresetTest, CanonicalValuesRoundTripAndRawValuesAreCamelCase) {
  // ASSERT ends the test here when a preset is added or removed, so the count has to be updated
  // together with the expectations below.
  ASSERT_EQ(presets::allCases.size(), 5u);
  for (auto preset : presets::allCases) {
    EXPECT_EQ(presets::fromCliValue(presets::cliValue(preset)), preset);
    EXPECT_EQ(presets::fromRawValue(presets::rawValue(preset)), preset);
  }
  EXPECT_EQ(presets::cliValue(Preset::allAne), "all-ane");
  EXPECT_EQ(presets::rawValue(Preset::allAne), "allAne");
  // Raw values are matched exactly, unlike command-line values: "all-ane" and "CPUONLY" are both
  // accepted by fromCliValue but not here.
  EXPECT_EQ(presets::fromRawValue("all-ane"), std::nullopt);
  EXPECT_EQ(presets::fromRawValue("CPUONLY"), std::nullopt);
  // These two presets have no single Core ML unit that fits a whole model, so callers of
  // uniformUnits must handle an empty result.
  EXPECT_EQ(presets::uniformUnits(Preset::default_), std::nullopt);
  EXPECT_EQ(presets::uniformUnits(Preset::aneTailGpu), std::nullopt);
  EXPECT_EQ(presets::uniformUnits(Preset::cpuOnly), coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(presets::uniformUnits(Preset::allAne), coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(presets::uniformUnits(Preset::cpuAndGpu), coreml::MLComputeUnits::cpuAndGPU);
}

TEST(TTSErrorTest, DescriptionsPutTheDetailInPlace) {
  EXPECT_EQ(TTSError::downloadFailed("timed out").description(), "Download failed: timed out");
  EXPECT_EQ(TTSError::corruptedModel("kokoro").description(), "Model kokoro is corrupted");
  EXPECT_EQ(TTSError::modelNotFound("kokoro").description(), "Model kokoro not found");
  // An empty detail is put in as it is, which leaves two spaces in the text.
  EXPECT_EQ(TTSError::modelNotFound("").description(), "Model  not found");
  EXPECT_EQ(TTSError::corruptedModel("").errorDescription(), "Model  is corrupted");
  EXPECT_EQ(TTSError::processingFailed("x").description(), "Processing failed: x");
  EXPECT_STREQ(TtsConstants::recommendedVoice, "af_heart");
}

// Points HOME at a folder for its own lifetime and puts the former state back at the end,
// including the state of not being set at all. Declare it after the TemporaryDirectory it uses:
// destruction runs in reverse, so HOME is restored before that directory object goes away. Nested
// scopes unwind correctly for the same reason.
class HomeFolder {
 public:
  explicit HomeFolder(const std::filesystem::path& home) {
    // The text is copied because the pointer from getenv may become invalid at the setenv call
    // below.
    if (const char* old = getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeFolder() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TtsCacheDirectoryTest, CreatesTheFolderOnceUnderHome) {
  foundation::TemporaryDirectory home("tts-home");
  HomeFolder scope(home.path());
  const auto expected = home.path() / ".cache" / "drovanaudio";
  EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
  EXPECT_TRUE(foundation::FileManager::isDirectory(expected));
  // The marker outlives the second call only if that call leaves the existing folder and its
  // contents in place.
  foundation::FileManager::writeFile(expected / "marker", "x");
  EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
  EXPECT_TRUE(foundation::FileManager::fileExists(expected / "marker"));
}

TEST(TtsCacheDirectoryTest, TheModelsFolderIsCreatedOnceInsideIt) {
  foundation::TemporaryDirectory home("tts-home");
  HomeFolder scope(home.path());
  const auto expected = home.path() / ".cache" / "drovanaudio" / "Models";
  EXPECT_EQ(TtsCacheDirectory::ensureModels(), expected);
  EXPECT_TRUE(foundation::FileManager::isDirectory(expected));
  foundation::FileManager::writeFile(expected / "marker", "x");
  EXPECT_EQ(TtsCacheDirectory::ensureModels(), expected);
  EXPECT_TRUE(foundation::FileManager::fileExists(expected / "marker"));

  foundation::TemporaryDirectory other("tts-home");
  foundation::FileManager::createDirectory(other.path() / ".cache" / "drovanaudio");
  foundation::FileManager::writeFile(other.path() / ".cache" / "drovanaudio" / "Models", "file");
  // This scope saves the first temporary home as the old value, and the outer one then restores
  // the real HOME.
  HomeFolder blocked(other.path());
  EXPECT_EQ(TtsCacheDirectory::ensureModels(), other.path() / ".cache" / "drovanaudio" / "Models");
}

TEST(TtsCacheDirectoryTest, AFileInThePlaceIsReturnedAndAnUnwritableHomeThrows) {
  foundation::TemporaryDirectory home("tts-home");
  HomeFolder scope(home.path());
  foundation::FileManager::createDirectory(home.path() / ".cache");
  foundation::FileManager::writeFile(home.path() / ".cache" / "drovanaudio", "not a folder");
  EXPECT_EQ(TtsCacheDirectory::ensure(), home.path() / ".cache" / "drovanaudio");

  foundation::TemporaryDirectory other("tts-home");
  // With a plain file at .cache no folder can be created beneath it, so ensure throws; a file at
  // the final path, as above, is merely returned.
  foundation::FileManager::writeFile(other.path() / ".cache", "blocks the folder");
  HomeFolder blocked(other.path());
  EXPECT_THROW(TtsCacheDirectory::ensure(), platform::Error);
}

}  // namespace
}  // namespace tts_shared_types_test
}  // namespace drovan
