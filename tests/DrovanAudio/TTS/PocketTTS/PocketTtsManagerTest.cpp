/*
 * Drives a PocketTtsManager end to end over small generated models: calls before initialize and
 * after cleanup, the choice of voice, temperature and chunk budget, WAV output to disk, and
 * streams read after the manager is gone. The fixture writes a model pack into a temporary cache,
 * and the tests judge results by frame and sample counts, error texts and captured log lines. A
 * frame is 1920 samples at 24000 Hz, which is the base of the sizes expected here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "PocketTtsTestModels.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsManager.h"
#include "TTS/PocketTTS/PocketTtsSession.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace pocket_manager_test {
namespace {

namespace fs = std::filesystem;
using foundation::FileManager;
using Lang = PocketTtsLanguage;

// Only platform::Error is turned into text; an exception of another type leaves this helper and
// fails the test.
std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const platform::Error& error) {
    return error.description();
  }
  return "no error";
}

// Error output is merged into the result, so a failing soxi shows up in the comparison. If popen
// gives null, the loop is skipped, the deleter does not run and the result is empty.
std::string soxi(const fs::path& file, const char* option) {
  const auto command = std::string("soxi ") + option + " '" + file.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

const std::string kNotInitialized = "Model PocketTTS model not initialized not found";

class PocketTtsManagerTest : public ::testing::Test {
 protected:
  // A manager over a cached pack of computing models (every chunk ends its speech at once).
  std::unique_ptr<PocketTtsManager> manager(Lang language = Lang::english) {
    const auto cache = dir_.path() / "cache";
    const auto root =
        cache / "Models" / "pocket-tts" / PocketTtsLanguages::repoSubdirectory(language);
    // Written only when absent, so a later manager for the same language in one test works on the
    // same files.
    if (!FileManager::itemExists(root)) pockettest::writeGenerationPack(root, {});
    return std::make_unique<PocketTtsManager>("alba", language, cache);
  }
  std::size_t logCount(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& record : capture_.records())
      n += record.message.find(fragment) != std::string::npos;
    return n;
  }

  // These members outlive the managers, which are locals of the test bodies, so the cache
  // directory still exists while a manager is being destroyed.
  testsupport::LoopbackHub hub_;
  foundation::TemporaryDirectory dir_;
  oslog::LogCapture capture_;
};

TEST_F(PocketTtsManagerTest, SynthesisWaitsForInitializeAndStopsAfterCleanup) {
  auto m = manager();
  EXPECT_FALSE(m->isAvailable());
  EXPECT_FALSE(m->isVoiceCloningAvailable());
  // The lambdas hold m by reference, so one list serves both the check before initialize and the
  // one after cleanup.
  const std::function<void()> calls[] = {
      [&] { m->synthesize("Hello."); },
      [&] { m->synthesize("Hello.", PocketTtsVoiceData{}); },
      [&] { m->synthesizeDetailed("Hello."); },
      [&] { m->synthesizeStreaming("Hello."); },
      [&] { m->synthesizeStreaming("Hello.", PocketTtsVoiceData{}); },
      [&] { m->makeSession(); },
      [&] { m->makeSession(PocketTtsVoiceData{}); },
  };
  for (const auto& call : calls) EXPECT_EQ(errorText(call), kNotInitialized);

  m->initialize();
  EXPECT_TRUE(m->isAvailable());
  EXPECT_EQ(logCount("PocketTtsManager initialized"), 1u);
  const auto result = m->synthesizeDetailed("Hello there.");
  EXPECT_EQ(result.frameCount, 5);
  // A 44-byte WAV header plus 5 frames of 1920 samples at 2 bytes each: 44 + 19200 = 19244 bytes.
  EXPECT_EQ(result.audio.size(), 44u + 2 * 5 * 1920);

  m->cleanup();
  EXPECT_FALSE(m->isAvailable());
  for (const auto& call : calls) EXPECT_EQ(errorText(call), kNotInitialized);
  m->initialize();  // cheap: the store keeps its models
  // The count spans both initialize calls, so a second load would raise it to 2.
  EXPECT_EQ(logCount("All PocketTTS models loaded in "), 1u);
  EXPECT_EQ(m->synthesize("Hello there.").size(), result.audio.size());
}

TEST_F(PocketTtsManagerTest, ResolvesVoiceTemperatureAndChunkBudget) {
  auto m = manager();
  m->initialize();
  // Without an explicit temperature the value depends on the language: 0.3 here, 0.7 for
  // english2026Apr below.
  EXPECT_EQ(m->makeSession()->temperature(), 0.3f);
  EXPECT_EQ(m->makeSession(std::nullopt, 0.5f)->temperature(), 0.5f);
  auto april = manager(Lang::english2026Apr);
  april->initialize();
  EXPECT_EQ(april->makeSession()->temperature(), 0.7f);

  // Two calls draw different seeds.
  EXPECT_NE(m->synthesizeDetailed("Hello there.", std::nullopt, 0.7f).samples,
            m->synthesizeDetailed("Hello there.", std::nullopt, 0.7f).samples);

  // Setting an unknown default voice does not throw; the error comes from the next synthesis that
  // relies on it. Naming a voice in the call bypasses the default.
  m->setDefaultVoice("bob");
  EXPECT_NE(errorText([&] { m->synthesize("Hello."); }).find("bob"), std::string::npos);
  EXPECT_EQ(errorText([&] { m->synthesize("Hello.", std::string("alba")); }), "no error");

  const std::string budget =
      "Processing failed: PocketTTS maxTokensPerChunk must be greater than zero";
  EXPECT_EQ(errorText([&] { m->synthesize("Hello.", std::string("alba"), {}, false, 0); }), budget);
  EXPECT_EQ(errorText([&] { m->synthesizeStreaming("Hello.", std::string("alba"), {}, 0); }),
            budget);
}

TEST_F(PocketTtsManagerTest, SynthesizeToFileReplacesTheFileOnlyOnSuccess) {
  auto m = manager();
  const auto file = dir_.path() / "out" / "speech.wav";
  FileManager::createDirectory(file.parent_path(), true);
  FileManager::writeFile(file, "keep me");
  EXPECT_EQ(errorText([&] { m->synthesizeToFile("Hello there.", file); }), kNotInitialized);
  EXPECT_EQ(FileManager::readFile(file), "keep me");

  m->initialize();
  EXPECT_NE(errorText([&] { m->synthesizeToFile("Hello.", file, std::string("nobody")); }),
            "no error");
  EXPECT_EQ(FileManager::readFile(file), "keep me");

  m->synthesizeToFile("Hello there.", file, std::nullopt, std::nullopt, true);
  EXPECT_EQ(soxi(file, "-r"), "24000");
  EXPECT_EQ(soxi(file, "-c"), "1");
  EXPECT_EQ(soxi(file, "-b"), "16");
  // 5 frames of 1920 samples are 9600, or 0.4 seconds at 24000 Hz.
  EXPECT_EQ(soxi(file, "-s"), "9600");
  // A single entry means that no temporary file is left beside speech.wav.
  EXPECT_EQ(FileManager::contentsOfDirectory(file.parent_path()).size(), 1u);
  EXPECT_EQ(logCount("Saved synthesized audio to: speech.wav"), 1u);
}

TEST_F(PocketTtsManagerTest, StreamsAndSessionsOutliveTheManager) {
  auto m = manager();
  m->initialize();
  auto frames = m->synthesizeStreaming("Hello there. And a second sentence follows it here.");
  auto session = m->makeSession(std::nullopt, 0.0f, 3);
  // The manager goes before any frame is read and before the session gets its text, so both must
  // keep alive what they need.
  m.reset();
  session->enqueue("Hello there.");
  session->finish();
  std::size_t streamed = 0, spoken = 0;
  // Adds one only for a full frame; a frame of another size lowers the count and fails the check
  // below.
  for (const auto& frame : frames) streamed += frame.samples.size() == 1920;
  for (const auto& frame : session->frames()) spoken += frame.utteranceIndex == 0;
  EXPECT_EQ(streamed, 3u);  // one long chunk: a tail of 3 frames
  EXPECT_EQ(spoken, 5u);
}

}  // namespace
}  // namespace pocket_manager_test
}  // namespace drovan
