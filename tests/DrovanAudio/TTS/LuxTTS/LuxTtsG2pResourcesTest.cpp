/*
 * Checks where the G2P resources are looked for and how failures to find or read them are
 * reported. The tests steer the search through the override variable, pointing it at temporary
 * folders whose contents change between steps. Failures are compared by their message text, which
 * makes the wording part of what is tested. The order of steps in the loading test matters,
 * because each stage builds on the files left by the one before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "../G2P/G2PTestEnvironment.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "TTS/LuxTTS/LuxTtsG2pResources.h"
#include "foundation/Compression.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace luxtts_g2p_resources_test {

using foundation::FileManager;

// The four sections are present but nearly empty; the single letter gives the test something to
// find after loading.
const char* kAux = R"({"phrases":{},"homographs":{},"flag_set":{},"letters":{"a":"ˈeɪ"}})";

// A run that does not throw yields "no error", which then fails the caller's comparison. Other
// exception types are not caught here and fail the test themselves.
std::string errorText(const std::function<void()>& run) {
  try {
    run();
  } catch (const LuxTtsError& error) {
    EXPECT_EQ(error.errorCase(), LuxTtsError::Kind::tokenizerFailed);
    return error.description();
  }
  return "no error";
}

TEST(LuxTtsG2pResources, InitLoadsBothResourcesOfTheBundleFolder) {
  foundation::TemporaryDirectory dir;
  const auto folder = dir.path() / "data.bundle";
  std::filesystem::create_directories(folder);
  const auto lexicon = folder / "luxtts_en_us_lexicon.tsv.zz";
  const auto aux = folder / "luxtts_en_us_g2p_aux.json";
  ScopedEnvironment override(LuxTtsG2pResources::bundleOverrideVariable, folder.string());

  // Each resource missing in turn, then both present.
  FileManager::writeFile(aux, kAux);
  // Only the JSON exists at this point, so the missing resource is the lexicon.
  EXPECT_EQ(errorText([] { LuxTtsG2p g2p; }),
            "LuxTTS tokenizer failure: bundled G2P resources missing");
  // Renaming takes the JSON out of reach without losing it, so the next check sees the lexicon
  // alone and the file can be put back afterwards.
  std::filesystem::rename(aux, folder / "aux.json");
  FileManager::writeFile(
      lexicon, foundation::compress("hello\thəlˈoʊ\n", foundation::CompressionFormat::rawDeflate));
  EXPECT_EQ(errorText([] { LuxTtsG2p g2p; }),
            "LuxTTS tokenizer failure: bundled G2P resources missing");
  std::filesystem::rename(folder / "aux.json", aux);
  const LuxTtsG2p g2p;
  // ASSERT stops the test here if the row is absent, since the next line dereferences it. The
  // stored key is "hello", so this also shows that the capital does not prevent a match.
  ASSERT_TRUE(g2p.lookupRow("Hello"));
  EXPECT_EQ(g2p.lookupRow("Hello")->mid, "həlˈoʊ");
  EXPECT_EQ(g2p.letters().at("a"), "ˈeɪ");

  // A broken resource is reported as loading reports it.
  FileManager::writeFile(lexicon, "not deflate");
  // Searching with rfind from position 0 tests only the beginning of the message, leaving the
  // decompressor's own text after the colon open.
  EXPECT_EQ(errorText([] {
              LuxTtsG2p g2p;
            }).rfind("LuxTTS tokenizer failure: cannot decompress lexicon: ", 0),
            0u);
}

TEST(LuxTtsG2pResources, BundleFolderComesFromTheOverrideOrBesideTheProgram) {
  foundation::TemporaryDirectory dir;
  const auto absent = dir.path() / "absent.bundle";
  {
    ScopedEnvironment override(LuxTtsG2pResources::bundleOverrideVariable, absent.string());
    EXPECT_EQ(errorText([] { LuxTtsG2pResources::bundle(); }),
              "LuxTTS tokenizer failure: G2P resource bundle not found: " + absent.string());
    EXPECT_EQ(errorText([] { LuxTtsG2p g2p; }),
              "LuxTTS tokenizer failure: G2P resource bundle not found: " + absent.string());
  }
  {
    // The folder exists but holds no resources, which is enough here: bundle() succeeds, and
    // missing files come to light only when the tables are loaded.
    ScopedEnvironment override(LuxTtsG2pResources::bundleOverrideVariable, dir.path().string());
    EXPECT_EQ(LuxTtsG2pResources::bundle().bundlePath(), dir.path());
  }
  // Unset or empty: the folder beside this test program, which the build may or may not have
  // put there.
  const auto beside =
      foundation::Bundle::executableDirectory() / std::string(LuxTtsG2pResources::bundleName);
  for (const std::optional<std::string>& value : {std::optional<std::string>(), {""}}) {
    ScopedEnvironment override(LuxTtsG2pResources::bundleOverrideVariable, value);
    // Either state of the build passes: the folder must be returned if it exists, and otherwise
    // the error must name that same path.
    if (std::filesystem::is_directory(beside)) {
      EXPECT_EQ(LuxTtsG2pResources::bundle().bundlePath(), beside);
    } else {
      EXPECT_EQ(errorText([] { LuxTtsG2pResources::bundle(); }),
                "LuxTTS tokenizer failure: G2P resource bundle not found: " + beside.string());
    }
  }
}

}  // namespace luxtts_g2p_resources_test
}  // namespace drovan
