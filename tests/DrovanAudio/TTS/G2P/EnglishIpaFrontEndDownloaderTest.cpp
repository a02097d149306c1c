/*
 * Checks that a failed asset download reaches the caller as a TTSError whose kind is
 * downloadFailed and whose detail begins with what was being fetched. A loopback server first
 * answers 404 for one file; then the hub is switched offline and both download calls are tried,
 * with the server's request count showing that neither reached it. errorOf turns the thrown error
 * into a value so that its kind and text can be compared.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Shared/ModelHub/ModelHub.h"
#include "TTS/G2P/EnglishIpaFrontEndDownloader.h"
#include "TTS/Shared/TTSError.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace english_ipa_front_end_downloader_test {

namespace fs = std::filesystem;
using Downloader = EnglishIpaFrontEndDownloader;

TTSError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const TTSError& error) {
    return error;
  }
  // ADD_FAILURE lets the function go on to return a value, which the fatal FAIL could not do here.
  ADD_FAILURE() << "no TTSError";
  return TTSError::processingFailed("none");
}

// The synthesizers translate these into their own errors by case and detail, so both are
// the contract: downloadFailed, the detail naming what failed before the hub's own text.
TEST(EnglishIpaFrontEndDownloaderTest, FailuresAreDownloadErrorsNamingTheirFiles) {
  foundation::TemporaryDirectory dir("english-ipa-downloader-");
  testsupport::LoopbackHub hub;
  const auto base = dir.path() / "Models";
  hub.server.route("/DrovanInference/kokoro-82m-coreml/resolve/main/us_lexicon_cache.json",
                   testsupport::ScriptedResponse::withStatus(404));
  const auto missing = errorOf([&] { Downloader::ensureLexiconCache(base); });
  EXPECT_EQ(missing.errorCase(), TTSError::Kind::downloadFailed);
  EXPECT_EQ(missing.description(),
            "Download failed: us_lexicon_cache.json: Unexpected response (status 404) while "
            "downloading us_lexicon_cache.json");
  EXPECT_TRUE(fs::is_directory(base / "kokoro"));

  // The destructor turns offline mode off again on every way out of the test, so the static
  // setting does not leak into later tests.
  struct Offline {
    Offline() { ModelHub::setOfflineMode(true); }
    ~Offline() { ModelHub::setOfflineMode(false); }
  } offline;
  const auto before = hub.server.requests().size();
  const struct {
    std::function<void()> action;
    std::string prefix;
  } cases[] = {
      {[&] { Downloader::ensureG2PAssets(base); }, "kokoro G2P assets: "},
      {[&] { Downloader::ensureLexiconCache(base); }, "us_lexicon_cache.json: "},
  };
  for (const auto& c : cases) {
    const auto error = errorOf(c.action);
    EXPECT_EQ(error.errorCase(), TTSError::Kind::downloadFailed);
    // A reverse search from position 0 can match only there, so this is a starts-with check.
    EXPECT_EQ(error.detail().rfind(c.prefix, 0), 0u) << error.detail();
    EXPECT_GT(error.detail().size(), c.prefix.size());
  }
  EXPECT_EQ(hub.server.requests().size(), before);
}

}  // namespace english_ipa_front_end_downloader_test
}  // namespace drovan
