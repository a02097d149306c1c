#include <gtest/gtest.h>

#include <regex>

#include "NeuTtsTestModels.h"
#include "TTS/NeuTTS/NeuTtsManager.h"
#include "TTS/NeuTTS/NeuTtsPrompt.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace neutts_manager_test {

namespace fs = std::filesystem;

constexpr const char* kRepo = "DrovanInference/neutts-2e-coreml";

std::vector<std::string> lines(const oslog::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.category == "NeuTtsManager") out.push_back(r.message);
  }
  return out;
}

TEST(NeuTtsManager, LoadsOnFirstUseAgainAfterAFailureAndStaysLoaded) {
  foundation::TemporaryDirectory source("neutts-manager-source-");
  // The decode step leaves the state unread: this test is about loading, and a read converts
  // a whole cache layer each step.
  neuttstest::writeRepository(source.path(), {.readsState = false});
  foundation::TemporaryDirectory base("neutts-manager-");
  testsupport::LoopbackHub hub;
  NeuTtsManager manager({base.path()});
  oslog::LogCapture capture;

  // The hub knows no such repository: the load fails and the manager stays unloaded.
  EXPECT_THROW(manager.synthesize("t", "emily", "neutral", 1.0f, 1, 0), platform::Error);
  EXPECT_FALSE(manager.isInitialized());

  hub.serveFolder(kRepo, source.path());
  const auto audio = manager.synthesize("t", "emily", "neutral", 1.0f, 1, 0);
  EXPECT_TRUE(manager.isInitialized());
  EXPECT_EQ(audio.sampleRate, 24000);
  EXPECT_EQ(neuttstest::codesFromSamples(audio.samples).size(), 50u);
  auto logged = lines(capture);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "NeuTTS-2E models ready");
  EXPECT_TRUE(std::regex_match(
      logged[1],
      std::regex(
          R"(Synthesized 1\.00s \(50 codes\): prefill \d+ms, decode \d+\.\dms/token, codec \d+ms)")))
      << logged[1];

  // Loaded once: a second initialize touches neither the cache nor the hub.
  fs::remove_all(base.path() / "neutts-2e");
  const auto requests = hub.server.requests().size();
  manager.initialize();
  EXPECT_EQ(hub.server.requests().size(), requests);

  // A refused speaker logs nothing and leaves the models usable (they are in memory; the
  // speaker file goes back for the next call).
  EXPECT_THROW(manager.synthesize("t", "Paul", "neutral", 1.0f, 1, 0), NeuTtsPrompt::PromptError);
  EXPECT_EQ(lines(capture).size(), 2u);
  fs::create_directories(base.path() / "neutts-2e/samples");
  fs::copy(source.path() / "samples/paul.json", base.path() / "neutts-2e/samples/paul.json");
  EXPECT_EQ(manager.synthesize("t", "paul", "happy", 1.0f, 1, 0).samples.size(), 50u * 480);
}

TEST(NeuTtsManager, TimingLine) {
  NeuTtsSynthesizer::Result result;
  result.samples.resize(57600);
  result.codeCount = 2039;
  result.prefillSeconds = 0.0859;
  result.decodeSeconds = 1.42;
  result.generatedTokens = 100;
  result.codecSeconds = 0.0409;
  EXPECT_EQ(NeuTtsManager::timingLine(result),
            "Synthesized 2.40s (2039 codes): prefill 85ms, decode 14.2ms/token, codec 40ms");
  result.generatedTokens = 0;
  result.samples.clear();
  EXPECT_EQ(NeuTtsManager::timingLine(result),
            "Synthesized 0.00s (2039 codes): prefill 85ms, decode 1420.0ms/token, codec 40ms");
}

}  // namespace neutts_manager_test
}  // namespace drovan
