/*
 * Runs the small-model manager end to end on a tiny generated pack: errors before a load, voice
 * caching, output as samples and WAV, and fetching from a loopback hub. Each test gets a fresh
 * temporary folder with a pack that answers "Hi." with six frames of eight samples, so expected
 * lengths can be worked out by hand. Expected failures are turned into strings for comparison, and
 * captured log messages are counted where a return value would not show what happened.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "PocketTtsSmallTestModels.h"
#include "PocketTtsSmallTestPack.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallManager.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"
#include "process/Subprocess.h"

namespace drovan {
namespace small_manager_test {
namespace {

using foundation::FileManager;
using Manager = PocketTtsSmallManager;
using Model = PocketTtsSmallModel;
using LoadError = PocketTtsConstantsLoader::LoadError;

// Runs body and turns the exception it throws into text, so that one EXPECT_EQ checks both type
// and message: a missing bos_emb.bin gives "LoadError bos_emb.bin". Other exception types pass
// through and fail the test.
std::string failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& error) {
    return error.message();
  } catch (const LoadError& error) {
    return "LoadError " + error.payload();
  }
  return "no error";
}

// Reads one header field with the external soxi tool, independent of the code that wrote the file.
// The empty() check comes first because back() needs a character.
std::string soxi(const std::filesystem::path& file, const char* option) {
  auto out = testsupport::run({"soxi", option, file.string()}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A pack whose speech ends after a few frames: end of speech at step 1, then the tail.
void writeSpeakingPack(const std::filesystem::path& pack) {
  // The threshold lies between the logits of steps 0 and 1, which are 0.5 and 1.5. The default
  // minimum of 2 frames would hold end of speech back to step 2, hence the 0.
  smalltest::writeConstants(
      pack, smalltest::archJson({{"eos_threshold", "0.8"}, {"min_frames_before_eos", "0"}}),
      smalltest::stateJson({{"kv_cache_len", "64"}}));
  // cachePositions has to agree with the kv_cache_len of 64 written above: the buffers are sized
  // here, the JSON only reports their size.
  smalltest::writeStateModel(pack / "pocket_state.mlmodelc",
                             {.cachePositions = 64, .newPosition = false, .eosFromSequence = true});
  smalltest::writeMimiDecoder(pack / "mimi_decoder.mlmodelc");
}

class PocketTtsSmallManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { writeSpeakingPack(pack_); }
  // Counts records, not occurrences: a message that holds the fragment twice still adds 1.
  std::size_t logCount(const std::string& fragment) const {
    std::size_t n = 0;
    for (const auto& record : capture_.records()) {
      n += record.message.find(fragment) != std::string::npos;
    }
    return n;
  }

  foundation::TemporaryDirectory dir_;
  std::filesystem::path pack_ = dir_.path() / "pack";
  oslog::LogCapture capture_;
};

TEST_F(PocketTtsSmallManagerTest, NothingSpeaksBeforeAPackIsLoaded) {
  Manager veltis(Model::veltis31m);
  EXPECT_EQ(veltis.defaultVoice(), "default");
  Manager small(Model::english7m, std::nullopt, coreml::MLComputeUnits::cpuOnly,
                PocketTtsSmallMimiPrecision::fp32);
  EXPECT_EQ(small.defaultVoice(), "alba");
  EXPECT_FALSE(small.isInitialized());
  EXPECT_FALSE(small.arch().has_value());
  const std::string expected = "PocketTTS small model not initialized";
  EXPECT_EQ(failure([&] { small.availableVoices(); }), expected);
  EXPECT_EQ(failure([&] { small.makeSession(); }), expected);
  EXPECT_EQ(failure([&] { small.synthesizeStreaming("Hi."); }), expected);
  EXPECT_EQ(failure([&] { small.synthesize("Hi."); }), expected);

  // A failed load keeps nothing; the next one loads.
  FileManager::removeItem(pack_ / "constants_bin" / "bos_emb.bin");
  EXPECT_EQ(failure([&] { small.load(pack_); }), "LoadError bos_emb.bin");
  EXPECT_FALSE(small.isInitialized());
  writeSpeakingPack(pack_);
  small.load(pack_);
  EXPECT_TRUE(small.isInitialized());
  EXPECT_EQ(small.arch()->dModel, 4);
  // 4 and 2 are d_model and num_layers of the test arch.json. The fragment stops before the
  // elapsed time, which varies, and the count of 1 shows that the failed load did not log success.
  EXPECT_EQ(logCount("Loaded PocketTTS english_7m_2026-10 (4-d, 2L, mimi fp32) in "), 1u);
}

TEST_F(PocketTtsSmallManagerTest, VoicesAreConditionedOncePerLoad) {
  FileManager::createDirectory(pack_ / "voices", true);
  // Five rows are more than the four that one prefill input holds, so this voice needs more than
  // one prefill call, while alba comes as ready key/value caches.
  FileManager::writeFile(pack_ / "voices" / "bob.safetensors", smalltest::conditioningVoice(5));
  Manager manager(Model::english2m);
  manager.load(pack_);
  EXPECT_EQ(manager.availableVoices(), (std::vector<std::string>{"alba", "bob"}));
  const auto first = manager.synthesizeSamples("Hi.", "bob", 0.0f, 1);
  EXPECT_FALSE(first.empty());
  manager.synthesizeSamples("Hi.", std::nullopt, 0.0f, 1);

  // Later sessions take the cached snapshots without reading a file.
  FileManager::removeItem(pack_ / "voices" / "bob.safetensors");
  FileManager::removeItem(pack_ / "constants_bin" / "alba.safetensors");
  EXPECT_EQ(manager.synthesizeSamples("Hi.", "bob", 0.0f, 1), first);
  EXPECT_NO_THROW(manager.makeSession());

  // A new load forgets them.
  writeSpeakingPack(pack_);
  manager.load(pack_);
  // writeSpeakingPack restores alba but does not write bob, so this fails only if the snapshot
  // from the first load is gone.
  EXPECT_EQ(failure([&] { manager.makeSession("bob"); }), "LoadError voices/bob.safetensors");
  manager.setDefaultVoice("nobody");
  EXPECT_EQ(failure([&] { manager.synthesizeStreaming("Hi."); }),
            "LoadError voices/nobody.safetensors");
}

TEST_F(PocketTtsSmallManagerTest, WholeTextsAsSamplesWavAndFile) {
  Manager manager(Model::english2m);
  manager.load(pack_);
  std::vector<float> streamed;
  for (const auto& frame : manager.synthesizeStreaming("Hi.", std::nullopt, 0.0f, 5)) {
    streamed.insert(streamed.end(), frame.samples.begin(), frame.samples.end());
  }
  const auto plain = manager.synthesizeSamples("Hi.", std::nullopt, 0.0f, 5);
  EXPECT_EQ(plain, streamed);
  const auto deEssed = manager.synthesizeSamples("Hi.", std::nullopt, 0.0f, 5, true);
  EXPECT_EQ(deEssed.size(), plain.size());
  EXPECT_NE(deEssed, plain);
  // End of speech at step 1 plus a tail of 5 gives 6 frames, or 48 samples; at 24000 Hz that is
  // 0.002 s, printed as 0.00. The count covers the two synthesizeSamples calls; the streaming call
  // adds none.
  EXPECT_EQ(logCount("english_2m_2026-10: 6 frames, 0.00s audio in "), 2u);

  const auto wav = manager.synthesize("Hi.", std::nullopt, 0.0f, 5);
  // A 44-byte header and two bytes per 16-bit sample: 44 + 2 · 48 = 140.
  EXPECT_EQ(wav.size(), 44 + 2 * plain.size());

  const auto file = dir_.path() / "out.wav";
  FileManager::writeFile(file, "the user's earlier file");
  // A failing synthesis leaves the existing file as it was.
  EXPECT_EQ(failure([&] { manager.synthesizeToFile("Hi.", file, "nobody"); }),
            "LoadError voices/nobody.safetensors");
  EXPECT_EQ(FileManager::readFile(file), "the user's earlier file");
  manager.synthesizeToFile("Hi.", file, std::nullopt, 0.0f, 5);
  EXPECT_EQ(soxi(file, "-r"), "24000");
  EXPECT_EQ(soxi(file, "-c"), "1");
  EXPECT_EQ(soxi(file, "-b"), "16");
  EXPECT_EQ(soxi(file, "-s"), std::to_string(plain.size()));
  EXPECT_EQ(FileManager::contentsOfDirectory(dir_.path()).size(), 2u);  // no temporary left
}

TEST_F(PocketTtsSmallManagerTest, InitializeFetchesThePackFromTheHub) {
  testsupport::LoopbackHub hub;
  writeSpeakingPack(dir_.path() / "hub" / "veltis" / "veltis-31m-en");
  // writeConstants provides only the voice alba, while this model's default voice is "default".
  FileManager::writeFile(
      dir_.path() / "hub" / "veltis" / "veltis-31m-en" / "constants_bin" / "default.safetensors",
      smalltest::kvVoice({3, 3}));
  hub.serveFolder("DrovanInference/pocket-tts-coreml", dir_.path() / "hub");
  Manager manager(Model::veltis31m);
  manager.initialize(dir_.path() / "cache");
  EXPECT_TRUE(manager.isInitialized());
  EXPECT_TRUE(FileManager::fileExists(dir_.path() / "cache" / "Models" / "pocket-tts" / "veltis" /
                                      "veltis-31m-en" / "arch.json"));
  // The Veltis pack speaks through its own normalizer.
  manager.synthesizeSamples("Take 3 kg\u2014now.", std::nullopt, 0.0f, 1);
  EXPECT_EQ(logCount("Small session enqueued 'Take 3 kg now.'"), 1u);

  Manager english(Model::english2m);
  EXPECT_EQ(failure([&] { english.makeSession(); }), "PocketTTS small model not initialized");
  english.load(pack_);
  english.synthesizeSamples("Take 3 kg\u2014now.", std::nullopt, 0.0f, 1);
  // With the same text, the dash becomes a comma here instead of a space.
  EXPECT_EQ(logCount("Small session enqueued 'Take 3 kg,now.'"), 1u);
}

TEST_F(PocketTtsSmallManagerTest, ASessionWhileTheFirstLoadRunsDoesNotWaitForIt) {
  testsupport::LoopbackHub hub;
  const auto published = dir_.path() / "hub" / "v4" / "english_2m_2026-10";
  writeSpeakingPack(published);
  hub.serveFolder("DrovanInference/pocket-tts-coreml", dir_.path() / "hub");
  const std::string held =
      "/DrovanInference/pocket-tts-coreml/resolve/main/v4/english_2m_2026-10/arch.json";
  const auto body = FileManager::readFile(published / "arch.json");
  // Two signals order the threads: requested tells the test that the download has reached the
  // server, and release lets the server answer.
  std::promise<void> requested, release;
  auto released = release.get_future().share();
  std::once_flag once;
  hub.server.routeHandler(held, [&](const testsupport::RecordedRequest&) {
    // A promise may be set only once; a repeated request for the file would set it again and
    // throw.
    std::call_once(once, [&] { requested.set_value(); });
    released.wait();
    return testsupport::ScriptedResponse::file(body);
  });
  Manager manager(Model::english2m);
  // launch::async forces a thread of its own. A deferred task would not start until get(), and the
  // wait below would hang.
  auto loading = std::async(std::launch::async, [&] { manager.initialize(dir_.path() / "cache"); });
  requested.get_future().wait();
  // These checks use EXPECT because leaving the test before release.set_value() would block in the
  // destructor of loading, which waits for the held request.
  EXPECT_EQ(failure([&] { manager.makeSession(); }), "PocketTTS small model not initialized");
  EXPECT_FALSE(manager.isInitialized());
  release.set_value();
  loading.get();
  EXPECT_NO_THROW(manager.makeSession());
}

}  // namespace
}  // namespace small_manager_test
}  // namespace drovan
