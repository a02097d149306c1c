#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ModelHub/HubLog.h"
#include "ModelHub/ModelRegistry.h"

namespace drovan {
namespace {

class ModelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelRegistry::resetForTesting();
    for (const char* v : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ModelRegistryTest, RepoOverridesMatchWholeSegmentsLongestFirst) {
  ModelRegistry::setRepoOverrides(
      {{"DrovanInference/kokoro-82m-coreml", "Mirror/kokoro"}, {"DrovanInference", "Other"}});
  EXPECT_EQ(ModelRegistry::effectiveRepo("DrovanInference/kokoro-82m-coreml"), "Mirror/kokoro");
  EXPECT_EQ(ModelRegistry::effectiveRepo("DrovanInference/kokoro-82m-coreml/ANE"),
            "Mirror/kokoro/ANE");
  EXPECT_EQ(ModelRegistry::effectiveRepo("DrovanInference/kokoro-82m-coreml-x"),
            "Other/kokoro-82m-coreml-x");
  EXPECT_EQ(ModelRegistry::effectiveRepo("DrovanInferenceX/a"), "DrovanInferenceX/a");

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
  EXPECT_EQ(ModelRegistry::resolveModel("d/s", "a.bin", "main").absoluteString(),
            "https://hub.test/x/y/resolve/main/a.bin");
}

TEST_F(ModelRegistryTest, BaseUrlPrecedenceAndInvalidUrls) {
  EXPECT_EQ(ModelRegistry::baseURL(), ModelRegistry::defaultBaseURL);
  ::setenv("MODEL_REGISTRY_URL", "https://b.test", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "https://b.test");
  ::setenv("REGISTRY_URL", "https://a.test", 1);
  EXPECT_EQ(ModelRegistry::baseURL(), "https://a.test");
  ModelRegistry::setBaseURL("https://c.test");
  EXPECT_EQ(ModelRegistry::baseURL(), "https://c.test");

  ModelRegistry::setBaseURL("not a url");
  try {
    ModelRegistry::apiModels("a/b", "tree/main");
    FAIL() << "expected invalidURL";
  } catch (const ModelRegistry::Error& e) {
    EXPECT_EQ(e.description(), "Invalid URL construction: not a url/api/models/a/b/tree/main");
  }
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("d", "main"), "not a url/datasets/d/resolve/main");
}

TEST_F(ModelRegistryTest, ProxiesNeedHostAndPort) {
  std::vector<std::string> lines;
  std::mutex m;
  auto previous = setHubLogSink([&](HubLogLevel, const std::string&, const std::string& text) {
    std::lock_guard lock(m);
    lines.push_back(text);
  });
  EXPECT_FALSE(ModelRegistry::connectionProxyDictionary());
  ::setenv("https_proxy", "http://proxy.test", 1);
  ::setenv("http_proxy", "http://proxy.test:3128", 1);
  auto proxies = ModelRegistry::connectionProxyDictionary();
  ASSERT_TRUE(proxies);
  EXPECT_FALSE(proxies->httpsProxy);
  EXPECT_TRUE(proxies->httpProxy);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Invalid HTTPS proxy URL: http://proxy.test"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Configured HTTP proxy: proxy.test:3128"),
            lines.end());
  setHubLogSink(previous);
}

TEST_F(ModelRegistryTest, SettingsAreSafeToUseFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          ModelRegistry::setRepoOverrides({{"a/" + std::to_string(i), "b"}});
          ModelRegistry::setBaseURL("https://h" + std::to_string(i) + ".test");
        } else {
          (void)ModelRegistry::effectiveRepo("a/1/x");
          (void)ModelRegistry::baseURL();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  SUCCEED();
}

}  // namespace
}  // namespace drovan
