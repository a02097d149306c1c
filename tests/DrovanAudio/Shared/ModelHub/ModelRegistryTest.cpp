/*
 * Exercises the process-wide settings that turn a repository name into a download address:
 * overrides, base URL, revision and proxies. Values come from setters or from environment
 * variables, and the fixture clears both around each test so that none leaks into the next. The
 * URL tests follow a name through its override into the finished address. The last test runs one
 * writer against three readers to show that a setting is read back complete while it is being
 * replaced.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

// Registry settings outlive a single test because they are static, so the fixture resets them on
// both sides.
class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::resetForTesting();
    // Values inherited from the shell would otherwise decide the base URL and the proxies, and the
    // default checks would fail.
    for (const char* v : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override { SetUp(); }
};

// With both keys set, "DrovanInference/kokoro-82m-coreml/ANE" matches the longer one and keeps its
// tail, giving "Mirror/kokoro/ANE". A key matches only up to a slash or the end of the name.
TEST_F(ModelRegistryTest, RepoOverridesMatchWholeSegmentsLongestFirst) {
  ModelRegistry::setRepoOverrides(
      {{"DrovanInference/kokoro-82m-coreml", "Mirror/kokoro"}, {"DrovanInference", "Other"}});
  EXPECT_EQ(ModelRegistry::effectiveRepo("DrovanInference/kokoro-82m-coreml"), "Mirror/kokoro");
  EXPECT_EQ(ModelRegistry::effectiveRepo("DrovanInference/kokoro-82m-coreml/ANE"),
            "Mirror/kokoro/ANE");
  // "-x" continues the segment, so the longer key does not match; the shorter key
  // "DrovanInference" does, and the rest of the name is kept.
  EXPECT_EQ(ModelRegistry::effectiveRepo("DrovanInference/kokoro-82m-coreml-x"),
            "Other/kokoro-82m-coreml-x");
  EXPECT_EQ(ModelRegistry::effectiveRepo("DrovanInferenceX/a"), "DrovanInferenceX/a");

  // Revision overrides follow the same segment rule: a sub-path of the repository inherits "abc",
  // while "ls-eend-coreml2" keeps the revision passed in.
  ModelRegistry::setRevisionOverrides({{"DrovanInference/ls-eend-coreml", "abc"}});
  EXPECT_EQ(
      ModelRegistry::effectiveRevision("DrovanInference/ls-eend-coreml/optimized/ami", "main"),
      "abc");
  EXPECT_EQ(ModelRegistry::effectiveRevision("DrovanInference/ls-eend-coreml2", "main"), "main");

  // Datasets never see repository overrides.
  ModelRegistry::setBaseURL("https://hub.test");
  ModelRegistry::setRepoOverrides({{"d/s", "x/y"}});
  EXPECT_EQ(ModelRegistry::apiDatasets("d/s", "tree").absoluteString(),
            "https://hub.test/api/datasets/d/s/tree");
  EXPECT_EQ(ModelRegistry::resolveDataset("d/s", "a.bin", "main").absoluteString(),
            "https://hub.test/datasets/d/s/resolve/main/a.bin");
  // The same "d/s" becomes "x/y" here because this is the model route, which shows that the
  // override really was active for the dataset checks above.
  EXPECT_EQ(ModelRegistry::resolveModel("d/s", "a.bin", "main").absoluteString(),
            "https://hub.test/x/y/resolve/main/a.bin");
}

// Sources are added from weakest to strongest: the built-in default, MODEL_REGISTRY_URL,
// REGISTRY_URL, then setBaseURL. Each new one must win while the weaker ones are still set.
TEST_F(ModelRegistryTest, BaseUrlPrecedenceAndInvalidUrls) {
  EXPECT_EQ(ModelRegistry::baseURL(), ModelRegistry::defaultBaseURL);
  ::setenv("MODEL_REGISTRY_URL", "https://b.test", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "https://b.test");
  ::setenv("REGISTRY_URL", "https://a.test", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "https://a.test");
  ModelRegistry::setBaseURL("https://c.test");
  EXPECT_EQ(ModelRegistry::baseURL(), "https://c.test");

  // The setter takes the bad text without complaint; the error appears when apiModels builds a URL
  // from it.
  ModelRegistry::setBaseURL("not a url");
  try {
    ModelRegistry::apiModels("a/b", "tree/main");
    FAIL() << "expected invalidURL";
  } catch (const ModelRegistry::Error& e) {
    EXPECT_EQ(e.description(), "Invalid URL construction: not a url/api/models/a/b/tree/main");
  }
  // This call gives back a joined string rather than a parsed URL, so the same bad base passes
  // through without an exception.
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("d", "main"), "not a url/datasets/d/resolve/main");
}

TEST_F(ModelRegistryTest, ProxiesNeedHostAndPort) {
  // The capture has to exist before the proxies are read, since the test looks for the messages
  // logged during that read.
  oslog::LogCapture capture;
  EXPECT_FALSE(ModelRegistry::connectionProxyDictionary());
  ::setenv("https_proxy", "http://proxy.test", 1);
  ::setenv("http_proxy", "http://proxy.test:3128", 1);
  auto proxies = ModelRegistry::connectionProxyDictionary();
  ASSERT_TRUE(proxies);
  // The HTTPS value has no port and is dropped, but that does not discard the valid HTTP entry
  // beside it.
  EXPECT_FALSE(proxies->httpsProxy);
  EXPECT_TRUE(proxies->httpProxy);
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) lines.push_back(record.message);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Invalid HTTPS proxy URL: http://proxy.test"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Configured HTTP proxy: proxy.test:3128"),
            lines.end());
}

TEST_F(ModelRegistryTest, SettingsReadBackWholeUnderConcurrentWrites) {
  // One writer per setting, so that the last value is known; every value read meanwhile must
  // be one the writer set, never a mixture or a torn string.
  constexpr int kRounds = 400;
  const auto repoValue = [](int i) { return "mirror/" + std::to_string(i); };
  const auto urlValue = [](int i) { return "https://h" + std::to_string(i) + ".test"; };
  // The threads capture these locals by reference, so both joins must happen before the test
  // returns.
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0}, reads{0};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ModelRegistry::setRepoOverrides({{"a/" + std::to_string(i), repoValue(i)}});
      ModelRegistry::setBaseURL(urlValue(i));
      ModelHub::setOfflineMode(i % 2 == 1);
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // The body runs before the flag is tested, so a reader that starts after the writer has
      // finished still makes one read.
      do {
        const auto overrides = ModelRegistry::repoOverrides();
        const std::string base = ModelRegistry::baseURL();
        // The table is empty before the first write and holds one pair afterwards, because each
        // setRepoOverrides call replaces the previous table.
        bool whole = overrides.empty() || overrides.size() == 1;
        if (overrides.size() == 1) {
          const auto& [from, to] = *overrides.begin();
          // Key and value carry the same number: "a/12" without its first two characters is "12",
          // which must pair with "mirror/12". A mix of two writes would break the match.
          whole = whole && "mirror/" + from.substr(2) == to;
        }
        // The name changes only while the table holds round 7, when it becomes "mirror/7/x"; in
        // other rounds it comes back as given.
        const std::string resolved = ModelRegistry::effectiveRepo("a/7/x");
        whole = whole && (resolved == "a/7/x" || resolved == repoValue(7) + "/x");
        whole = whole && (base == ModelRegistry::defaultBaseURL ||
                          (base.starts_with("https://h") && base.ends_with(".test")));
        (void)ModelHub::offlineMode();
        (void)&ModelHub::session();
        torn += whole ? 0 : 1;
        ++reads;
      } while (writing);
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  // With 400 rounds the last index is 399, so the final pair is "a/399" to "mirror/399". As 399 is
  // odd, offline mode ends up on.
  const std::map<std::string, std::string> last{
      {"a/" + std::to_string(kRounds - 1), repoValue(kRounds - 1)}};
  EXPECT_EQ(ModelRegistry::repoOverrides(), last);
  EXPECT_EQ(ModelRegistry::baseURL(), urlValue(kRounds - 1));
  EXPECT_TRUE(ModelHub::offlineMode());
  // The writer left offline mode on, and later tests in the process would inherit it.
  ModelHub::setOfflineMode(false);
}

}  // namespace
}  // namespace drovan
