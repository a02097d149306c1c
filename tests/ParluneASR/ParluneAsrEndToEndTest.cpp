// Runs the real parlune-asr program the way the desktop shell does, inside a network namespace
// that has only loopback: the mirror sites and the public hub fail at once, and the only hub
// there is a loopback server serving tiny bundles with the real file and feature names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Catalogue/Repo.h"
#include "audio/TestAudio.h"
#include "bundles/TinyBundles.h"
#include "http/LoopbackHttpServer.h"
#include "hub/LoopbackHub.h"
#include "process/PrivateNetwork.h"
#include "process/Subprocess.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(DROVAN_BINARY_DIR) + "/bin/parlune-asr";

class ParluneAsrEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process: every test of the suite runs in the same private namespace.
    static std::string reason;
    static const bool isolated = testsupport::enterPrivateNetwork(reason);
    isolated_ = isolated;
    reason_ = reason;
  }

  void SetUp() override {
    if (!isolated_) {
      GTEST_SKIP() << "no private network namespace (" << reason_
                   << "); these tests never run on the host's network";
    }
    hub_ = std::make_unique<testsupport::LoopbackHttpServer>();
  }

  // Serves the voice-activity and SenseVoice bundles on the loopback hub.
  void serveSenseVoiceBundles() {
    const fs::path vad = temp_ / "hub" / "vad";
    const fs::path senseVoice = temp_ / "hub" / "sensevoice";
    testsupport::bundles::writeSileroRepository(vad);
    testsupport::bundles::writeSenseVoiceRepository(senseVoice);
    serve(drovan::Repo::vad, vad);
    serve(drovan::Repo::senseVoiceSmall, senseVoice);
  }

  void serve(drovan::Repo repo, const fs::path& folder) {
    testsupport::serveFolderAsRepository(*hub_, repo.remotePath(), repo.revision(), folder);
  }

  // The program with a private home; `withHub` false leaves the public hub as the registry,
  // which the namespace makes unreachable.
  testsupport::RunResult cli(const std::vector<std::string>& args, bool withHub = true) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::EnvironmentChanges env{
        {"HOME", home().string()},
        {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
        {"TMPDIR", temp_.path().string()},
        {"REGISTRY_URL", withHub ? std::optional<std::string>(hub_->baseURL()) : std::nullopt},
        {"MODEL_REGISTRY_URL", std::nullopt},
        {"https_proxy", std::nullopt},
        {"http_proxy", std::nullopt},
        {"HF_TOKEN", std::nullopt},
        {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
        {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
    };
    return testsupport::run(argv, {}, env, std::chrono::seconds(120));
  }

  fs::path home() const { return temp_.path() / "home"; }
  fs::path models() const { return home() / ".local" / "share" / "DrovanAudio" / "Models"; }

  // The error line alone, after whatever the toolkit's logging mirrored before it.
  static std::string lastLine(const std::string& text) {
    if (text.empty() || text.back() != '\n') return text;
    const auto start = text.find_last_of('\n', text.size() - 2);
    return text.substr(start == std::string::npos ? 0 : start + 1);
  }

  static bool isolated_;
  static std::string reason_;
  test_support::audio::TempDir temp_;
  std::unique_ptr<testsupport::LoopbackHttpServer> hub_;
};

bool ParluneAsrEndToEndTest::isolated_ = false;
std::string ParluneAsrEndToEndTest::reason_;

TEST_F(ParluneAsrEndToEndTest, BadArgumentsFailBeforeAnythingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"status"},
      {"status", "--engine", "Parakeet"},
      {"frobnicate", "--engine", "sensevoice"},
      {"transcribe", "--engine", "sensevoice", "--in", "a.wav", "--out", "x.json"},
  };
  for (const auto& args : cases) {
    const auto r = cli(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "bad-args\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(ParluneAsrEndToEndTest, WithoutModelsAndWithoutAHubTranscribeSaysNoModel) {
  const fs::path out = temp_.path() / "t.json";
  for (const char* engine : {"sensevoice", "parakeet", "parakeetZh", "granite"}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(cli({"status", "--engine", engine}, false).out, "missing\n");
    // "--in" directly followed by "--out": the input is the text "--out", and the output is the
    // path after the second "--out".
    const auto r = cli({"transcribe", "--in", "--out", "--engine", engine, "--out", out.string(),
                        "--lang", "en"},
                       false);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lastLine(r.err), "no-model\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
  }
}

TEST_F(ParluneAsrEndToEndTest, PrepareFetchesFromTheHubThenStatusAndRemove) {
  serveSenseVoiceBundles();
  EXPECT_EQ(cli({"status", "--engine", "sensevoice"}).out, "missing\n");

  const auto prepared = cli({"prepare", "--engine", "sensevoice"});
  ASSERT_EQ(prepared.exitStatus, 0) << prepared.err;
  EXPECT_TRUE(prepared.out.starts_with("model = loading\nmodel = 0%\n")) << prepared.out;
  EXPECT_TRUE(prepared.out.ends_with("ready\n")) << prepared.out;
  EXPECT_TRUE(fs::exists(models() / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc"));

  EXPECT_EQ(cli({"status", "--engine", "sensevoice"}).out, "installed\n");
  // Loading again needs no hub at all.
  const auto offline = cli({"prepare", "--engine", "sensevoice"}, false);
  EXPECT_EQ(offline.exitStatus, 0) << offline.err;

  const auto removed = cli({"remove", "--engine", "sensevoice"});
  EXPECT_EQ(removed.exitStatus, 0);
  EXPECT_EQ(removed.out, "removed\n");
  EXPECT_EQ(cli({"status", "--engine", "sensevoice"}).out, "missing\n");
  // The voice-activity model is shared by every engine and stays.
  EXPECT_TRUE(fs::exists(models() / "silero-vad"));
}

TEST_F(ParluneAsrEndToEndTest, UnreadableAudioIsBadAudioAndWritesNothing) {
  serveSenseVoiceBundles();
  const fs::path garbage = temp_.path() / "noise.wav";
  std::ofstream(garbage, std::ios::binary) << std::string(4096, '\x5a');
  const fs::path truncated = temp_.path() / "cut.mp3";
  {
    const fs::path wav = temp_.path() / "tone.wav";
    test_support::audio::writeWav16(wav, test_support::audio::makeTone(440, 16000, 16000), 16000);
    test_support::audio::encodeWith(wav, temp_.path() / "whole.mp3");
    std::ifstream whole(temp_.path() / "whole.mp3", std::ios::binary);
    std::string head(64, '\0');
    whole.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(truncated, std::ios::binary) << head;
  }
  const fs::path out = temp_.path() / "t.json";
  for (const fs::path& input : {temp_.path() / "absent.wav", garbage, truncated}) {
    SCOPED_TRACE(input.filename().string());
    const auto r = cli({"transcribe", "--engine", "sensevoice", "--in", input.string(), "--out",
                        out.string(), "--lang", "en"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lastLine(r.err), "bad-audio\n");
    // Preparation ran first.
    EXPECT_NE(r.out.find("model = loading\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
  }
}

}  // namespace
