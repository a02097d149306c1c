// Runs the real parlune-asr program the way the desktop shell does, inside a network namespace
// that has only loopback: the mirror sites and the public hub fail at once, and the only hub
// there is a loopback server serving tiny bundles with the real file and feature names.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Shared/Catalogue/Repo.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "audio/TestAudio.h"
#include "bundles/TinyBundles.h"
#include "ci/SkipOrFail.h"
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
      SKIP_OR_FAIL_UNDER_CI() << "no private network namespace (" << reason_
                              << "); these tests never run on the host's network";
    }
    hub_ = std::make_unique<testsupport::LoopbackHub>();
  }

  // Serves the voice-activity bundle on the loopback hub.
  void serveVoiceActivityBundle() {
    const fs::path vad = temp_ / "hub" / "vad";
    testsupport::bundles::writeSileroRepository(vad);
    serve(drovan::Repo::vad, vad);
  }

  // Serves the voice-activity and SenseVoice bundles on the loopback hub.
  void serveSenseVoiceBundles() {
    serveVoiceActivityBundle();
    const fs::path senseVoice = temp_ / "hub" / "sensevoice";
    testsupport::bundles::writeSenseVoiceRepository(senseVoice);
    serve(drovan::Repo::senseVoiceSmall, senseVoice);
  }

  // Serves a tiny Parakeet (vantra) bundle on the loopback hub.
  void serveParakeetBundle() {
    const fs::path bundle = temp_ / "hub" / "parakeet";
    test_support::asrmodels::BundleOptions options;
    options.version = drovan::AsrModelVersion::vantra;
    test_support::asrmodels::writeParakeetBundle(bundle, options);
    serve(drovan::Repo::parakeetVantra, bundle);
  }

  void serve(drovan::Repo repo, const fs::path& folder) {
    hub_->serveFolder(repo.remotePath(), folder, repo.revision());
  }

  // The program with a private home; `withHub` false leaves the public hub as the registry,
  // which the namespace makes unreachable.
  testsupport::RunResult cli(const std::vector<std::string>& args, bool withHub = true,
                             const std::vector<std::string>& wrapper = {},
                             const testsupport::EnvironmentChanges& more = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(kProgram);
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::EnvironmentChanges env{
        {"HOME", home().string()},
        {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
        {"TMPDIR", temp_.path().string()},
        {"REGISTRY_URL",
         withHub ? std::optional<std::string>(hub_->server.baseURL()) : std::nullopt},
        {"MODEL_REGISTRY_URL", std::nullopt},
        {"https_proxy", std::nullopt},
        {"http_proxy", std::nullopt},
        {"HF_TOKEN", std::nullopt},
        {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
        {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
    };
    for (const auto& [name, value] : more) env[name] = value;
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

  // Every file below `folder`, as relative paths: what a failed run must leave unchanged.
  static std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      files.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  static bool isolated_;
  static std::string reason_;
  test_support::audio::TempDir temp_;
  std::unique_ptr<testsupport::LoopbackHub> hub_;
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
  EXPECT_TRUE(hub_->server.requests().empty());
}

TEST_F(ParluneAsrEndToEndTest, WithoutModelsAndWithoutAHubTranscribeSaysNoModel) {
  const fs::path out = temp_.path() / "t.json";
  for (const char* engine : {"sensevoice", "parakeet", "parakeetZh", "granite"}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(cli({"status", "--engine", engine}, false).out, "missing\n");
    // "--in" directly followed by "--out": the input is the text "--out", and the output is the
    // path after the second "--out".
    const auto r = cli(
        {"transcribe", "--in", "--out", "--engine", engine, "--out", out.string(), "--lang", "en"},
        false);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lastLine(r.err), "no-model\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
  }
}

// Two spoken phrases one second apart, at espeak-ng's own rate; returns its length in seconds.
double makeSpeechFile(const fs::path& folder, const fs::path& wav) {
  using test_support::audio::run;
  using test_support::audio::shellQuote;
  const fs::path phrase = folder / "phrase.wav";
  test_support::audio::speak("hello world, this is a test", phrase);
  const fs::path pause = folder / "pause.wav";
  run("sox -n -r 22050 -c 1 -b 16 " + shellQuote(pause.string()) + " trim 0 1");
  run("sox " + shellQuote(phrase.string()) + " " + shellQuote(pause.string()) + " " +
      shellQuote(phrase.string()) + " " + shellQuote(wav.string()));
  const fs::path length = folder / "length.txt";
  run("soxi -D " + shellQuote(wav.string()) + " > " + shellQuote(length.string()));
  double seconds = 0;
  std::ifstream(length) >> seconds;
  return seconds;
}

TEST_F(ParluneAsrEndToEndTest, SenseVoiceFromMissingToTranscriptsAndRemoved) {
  serveSenseVoiceBundles();
  EXPECT_EQ(cli({"status", "--engine", "sensevoice"}).out, "missing\n");

  const auto prepared = cli({"prepare", "--engine", "sensevoice"});
  ASSERT_EQ(prepared.exitStatus, 0) << prepared.err;
  EXPECT_TRUE(prepared.out.starts_with("model = loading\nmodel = 0%\n")) << prepared.out;
  EXPECT_TRUE(prepared.out.ends_with("ready\n")) << prepared.out;
  EXPECT_TRUE(fs::exists(models() / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc"));
  EXPECT_EQ(cli({"status", "--engine", "sensevoice"}).out, "installed\n");

  const fs::path wav = temp_.path() / "speech.wav";
  const double seconds = makeSpeechFile(temp_.path(), wav);
  ASSERT_GT(seconds, 2.0);
  const fs::path mp3 = temp_.path() / "speech.mp3";
  const fs::path m4a = temp_.path() / "speech.m4a";
  test_support::audio::encodeWith(wav, mp3, 44100, 2);
  test_support::audio::encodeWith(wav, m4a, 48000, 2);

  for (const fs::path& input : {wav, mp3, m4a}) {
    SCOPED_TRACE(input.filename().string());
    const fs::path out = temp_.path() / (input.filename().string() + ".json");
    // Models are on disk now: no hub is needed any more.
    const auto r = cli({"transcribe", "--engine", "sensevoice", "--in", input.string(), "--out",
                        out.string(), "--lang", "en", "--lang-id", "0"},
                       false);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err.find("bad-"), std::string::npos);
    EXPECT_NE(r.out.find("model = loading\nprogress = 0%\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("progress = 100%\n")) << r.out;
    EXPECT_FALSE(fs::exists(out.string() + ".part"));

    std::ifstream file(out);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(text.starts_with("{\"language\":\"en\",\"durationMs\":")) << text;
    const auto json = nlohmann::json::parse(text);
    const auto durationMs = json.at("durationMs").get<std::int64_t>();
    EXPECT_NEAR(static_cast<double>(durationMs), seconds * 1000, 120);

    // Both phrases are found as speech, inside the file and in order.
    const auto& speech = json.at("speech");
    ASSERT_GE(speech.size(), 2u) << text;
    std::int64_t previousEnd = 0;
    for (const auto& region : speech) {
      ASSERT_EQ(region.size(), 2u);
      EXPECT_LE(previousEnd, region[0].get<std::int64_t>());
      EXPECT_LT(region[0].get<std::int64_t>(), region[1].get<std::int64_t>());
      previousEnd = region[1].get<std::int64_t>();
    }
    EXPECT_LE(previousEnd, durationMs);

    // The tiny encoder answers "hello", "world", … in every region: marker-led words,
    // separated by spaces, timed inside the speech.
    const auto& words = json.at("words");
    ASSERT_GE(words.size(), 4u) << text;
    EXPECT_EQ(words[0].at("text"), "hello");
    EXPECT_EQ(words[0].at("space"), false);
    EXPECT_EQ(words[1].at("text"), "world");
    EXPECT_EQ(words[1].at("space"), true);
    std::int64_t previousStart = 0;
    for (const auto& w : words) {
      const auto start = w.at("start").get<std::int64_t>();
      EXPECT_LE(previousStart, start);
      EXPECT_LE(start, w.at("end").get<std::int64_t>());
      EXPECT_GE(start, speech[0][0].get<std::int64_t>());
      EXPECT_LE(w.at("end").get<std::int64_t>(), previousEnd);
      previousStart = start;
    }
  }

  const auto removed = cli({"remove", "--engine", "sensevoice"});
  EXPECT_EQ(removed.exitStatus, 0);
  EXPECT_EQ(removed.out, "removed\n");
  EXPECT_EQ(cli({"status", "--engine", "sensevoice"}).out, "missing\n");
  // The voice-activity model is shared by every engine and stays.
  EXPECT_TRUE(fs::exists(models() / "silero-vad"));
}

// The Mandarin models come from the mirror sites only, which the namespace cuts off: a folder
// counts once a fetch marked it complete.
TEST_F(ParluneAsrEndToEndTest, MandarinNeedsACompletedFolderAndGivesOneWordPerCharacter) {
  serveVoiceActivityBundle();
  const fs::path folder = models() / "parakeet-ctc-0.6b-zh-cn";
  testsupport::bundles::writeMandarinCtcFolder(folder);

  const fs::path wav = temp_.path() / "speech.wav";
  const double seconds = makeSpeechFile(temp_.path(), wav);
  const fs::path out = temp_.path() / "zh.json";
  const std::vector<std::string> transcribe = {"transcribe", "--engine",   "parakeetZh",
                                               "--in",       wav.string(), "--out",
                                               out.string(), "--lang",     "zh"};

  // Every model file but no completion marker: missing, and the mirror cannot be reached.
  EXPECT_EQ(cli({"status", "--engine", "parakeetZh"}).out, "missing\n");
  auto r = cli(transcribe);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(lastLine(r.err), "no-model\n");
  EXPECT_FALSE(fs::exists(out));

  std::ofstream(folder / ".complete").close();
  EXPECT_EQ(cli({"status", "--engine", "parakeetZh"}).out, "installed\n");
  r = cli(transcribe);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("model = loading\nprogress = 0%\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("progress = 100%\n")) << r.out;
  std::ifstream file(out);
  const auto json = nlohmann::json::parse(file);
  EXPECT_NEAR(json.at("durationMs").get<double>(), seconds * 1000, 50);
  ASSERT_GE(json.at("speech").size(), 2u);
  const auto& words = json.at("words");
  ASSERT_GE(words.size(), 4u);
  EXPECT_EQ(words[0].at("text").get<std::string>(), "\u4f60");
  EXPECT_EQ(words[1].at("text").get<std::string>(), "\u597d");
  for (const auto& w : words) {
    const auto text = w.at("text").get<std::string>();
    EXPECT_TRUE(text == "\u4f60" || text == "\u597d") << text;
    EXPECT_EQ(w.at("space"), false);
  }
  // A repeated frame stretches its token: "你" covers two 80 ms frames.
  EXPECT_EQ(words[0].at("end").get<std::int64_t>() - words[0].at("start").get<std::int64_t>(), 160);

  EXPECT_EQ(cli({"remove", "--engine", "parakeetZh"}).out, "removed\n");
  EXPECT_FALSE(fs::exists(folder));
}

// Parakeet recognises the whole signal (windowed beyond 15 s, with progress from the
// manager) while the speech regions still come from voice activity.
TEST_F(ParluneAsrEndToEndTest, ParakeetTranscribesShortAndWindowedFiles) {
  namespace asr = test_support::asrmodels;
  serveVoiceActivityBundle();
  serveParakeetBundle();

  EXPECT_EQ(cli({"status", "--engine", "parakeet"}).out, "missing\n");
  const auto prepared = cli({"prepare", "--engine", "parakeet"});
  ASSERT_EQ(prepared.exitStatus, 0) << prepared.err;
  EXPECT_NE(prepared.out.find("model = loading\n"), std::string::npos) << prepared.out;
  EXPECT_TRUE(prepared.out.ends_with("ready\n")) << prepared.out;
  EXPECT_EQ(cli({"status", "--engine", "parakeet"}).out, "installed\n");

  const std::vector<int> first = {asr::token("\u2581hello"), asr::token("\u2581world")};
  const std::vector<int> second = {asr::token("\u2581quick"), asr::token("\u2581brown"),
                                   asr::token("\u2581fox")};
  struct Case {
    std::string name;
    std::size_t samples;
    std::int64_t secondPhraseFrame;
  };
  // 3 s in one window; 20 s in overlapping windows.
  for (const Case& c : {Case{"short", 48000, 25}, Case{"long", 320000, 200}}) {
    SCOPED_TRACE(c.name);
    auto spoken = asr::sayInOrder(first, 5);
    for (const auto& t : asr::sayInOrder(second, c.secondPhraseFrame)) spoken.push_back(t);
    const fs::path wav = temp_.path() / (c.name + ".wav");
    test_support::audio::writeWavFloat(wav, asr::speak(spoken, c.samples), 16000);
    const fs::path out = temp_.path() / (c.name + ".json");
    const auto r = cli({"transcribe", "--engine", "parakeet", "--in", wav.string(), "--out",
                        out.string(), "--lang", "en"},
                       false);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The loaders report their own progress after "model = loading".
    EXPECT_LT(r.out.find("model = loading\n"), r.out.find("progress = 0%\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("progress = 100%\n")) << r.out;
    // Only windowed input has the manager's progress between the first and the last line.
    std::size_t progressLines = 0;
    for (auto at = r.out.find("progress = "); at != std::string::npos;
         at = r.out.find("progress = ", at + 1)) {
      ++progressLines;
    }
    EXPECT_EQ(progressLines > 2, c.samples > 240000) << r.out;
    std::ifstream file(out);
    const auto json = nlohmann::json::parse(file);
    EXPECT_EQ(json.at("durationMs").get<std::int64_t>(),
              static_cast<std::int64_t>(c.samples) * 1000 / 16000);
    EXPECT_EQ(json.at("speech").size(), 2u) << json.dump();
    std::vector<std::string> texts;
    std::vector<bool> spaces;
    for (const auto& w : json.at("words")) {
      texts.push_back(w.at("text").get<std::string>());
      spaces.push_back(w.at("space").get<bool>());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"hello", "world", "quick", "brown", "fox"}));
    EXPECT_EQ(spaces, (std::vector<bool>{false, true, true, true, true}));
    // The second phrase is timed where it was said.
    const auto quickStart = json.at("words")[2].at("start").get<std::int64_t>();
    EXPECT_NEAR(static_cast<double>(quickStart), c.secondPhraseFrame * 80.0, 160.0);
  }
}

// A minute of a phrase of three to five words every 4 s (50 frames of 80 ms), words of two
// frames, for the tiny Parakeet model; returns the words said.
std::vector<std::string> writeMinuteOfPhrases(const fs::path& wav) {
  namespace asr = test_support::asrmodels;
  constexpr std::int64_t kFrames = 60 * 16000 / asr::samplesPerFrame;
  std::vector<asr::SpokenToken> spoken;
  std::vector<std::string> said;
  int next = 31;
  for (std::int64_t start = 5; start + 20 < kFrames; start += 50) {
    std::vector<int> words;
    for (int k = 0; k < 3 + static_cast<int>(start / 50) % 3; ++k) {
      words.push_back(next);
      said.push_back("w" + std::to_string(next));
      next = next == asr::maxToken ? 31 : next + 1;
    }
    for (const auto& t : asr::sayInOrder(words, start)) spoken.push_back(t);
  }
  test_support::audio::writeWavFloat(
      wav, asr::speak(spoken, static_cast<std::size_t>(kFrames * asr::samplesPerFrame)), 16000);
  return said;
}

// A minute of phrases and pauses is several windows, which the worker pool decodes at once:
// however their predictions interleave, every run gives the same transcript. The last run also
// predicts every window with rewrites off (PARLUNE_COREML_REWRITES=check, which a prediction
// fails where the two differ) while the windows run at once.
TEST_F(ParluneAsrEndToEndTest, ParakeetGivesOneTranscriptOfSeveralWindowsEveryRun) {
  serveVoiceActivityBundle();
  serveParakeetBundle();
  const auto prepared = cli({"prepare", "--engine", "parakeet"});
  ASSERT_EQ(prepared.exitStatus, 0) << prepared.err;

  const fs::path wav = temp_.path() / "minute.wav";
  const std::vector<std::string> said = writeMinuteOfPhrases(wav);

  std::vector<std::string> transcripts;
  for (int run = 0; run < 3; ++run) {
    const bool checked = run == 2;
    const fs::path out = temp_.path() / ("minute" + std::to_string(run) + ".json");
    const auto r =
        cli({"transcribe", "--engine", "parakeet", "--in", wav.string(), "--out", out.string(),
             "--lang", "en"},
            false, {},
            checked ? testsupport::EnvironmentChanges{{"PARLUNE_COREML_REWRITES", "check"}}
                    : testsupport::EnvironmentChanges{});
    ASSERT_EQ(r.exitStatus, 0) << (checked ? "with rewrites checked: " : "") << r.err;
    std::ifstream file(out);
    transcripts.emplace_back(std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(transcripts[0], transcripts[1]);
  EXPECT_EQ(transcripts[0], transcripts[2]) << "with rewrites checked";
  const auto json = nlohmann::json::parse(transcripts[0]);
  std::vector<std::string> texts;
  for (const auto& w : json.at("words")) {
    texts.push_back(w.at("text").get<std::string>());
  }
  EXPECT_EQ(texts, said);
}

// The CPUs of a list as the kernel writes it ("0-3,6").
int cpusInList(const std::string& list) {
  int cpus = 0;
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    const auto dash = part.find('-');
    cpus += dash == std::string::npos
                ? 1
                : std::stoi(part.substr(dash + 1)) - std::stoi(part.substr(0, dash)) + 1;
  }
  return cpus;
}

// Under an OpenMP binding libgomp pins the program's initial thread to one CPU as it loads;
// the program still runs on the CPUs it was given: its main thread, the threads it starts (the
// windows decoded at once) and their teams are not kept to one CPU for the run, and the
// transcript is the one of the run without a binding. Every thread's allowed CPUs are sampled
// while the program runs (a thread may be seen on one CPU for a moment, as libgomp places it).
TEST_F(ParluneAsrEndToEndTest, UnderAnOpenMpBindingTheProgramKeepsItsCpus) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  if (CPU_COUNT(&own) < 2) GTEST_SKIP() << "one CPU: every thread runs on it";
  std::string ownList;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) ownList += (ownList.empty() ? "" : ",") + std::to_string(cpu);
  }
  serveVoiceActivityBundle();
  serveParakeetBundle();
  const auto prepared = cli({"prepare", "--engine", "parakeet"});
  ASSERT_EQ(prepared.exitStatus, 0) << prepared.err;
  const fs::path wav = temp_.path() / "minute.wav";
  writeMinuteOfPhrases(wav);

  // Runs the program in the background and writes "PID main", then "TID LIST" lines until it
  // has ended.
  const fs::path sampler = temp_.path() / "sample-cpus.sh";
  std::ofstream(sampler) << R"(samples="$1"; shift
"$@" &
pid=$!
echo "$pid main" > "$samples"
while kill -0 "$pid" 2> /dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2> /dev/null; do
  for status in /proc/"$pid"/task/*/status; do
    tid=${status%/status}
    list=$(grep -s '^Cpus_allowed_list:' "$status") && echo "${tid##*/} ${list##*[[:space:]]}"
  done >> "$samples"
  sleep 0.002
done
wait "$pid"
)";
  const testsupport::EnvironmentChanges none = {{"OMP_PROC_BIND", std::nullopt},
                                                {"OMP_PLACES", std::nullopt},
                                                {"GOMP_CPU_AFFINITY", std::nullopt}};
  auto transcribe = [&](const std::string& name, const testsupport::EnvironmentChanges& more,
                        const fs::path& samples) {
    const fs::path out = temp_.path() / (name + ".json");
    auto environment = none;
    for (const auto& [variable, value] : more) environment[variable] = value;
    const auto r = cli({"transcribe", "--engine", "parakeet", "--in", wav.string(), "--out",
                        out.string(), "--lang", "en"},
                       false, {"bash", sampler.string(), samples.string()}, environment);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::ifstream file(out);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string expected = transcribe("default", {}, temp_.path() / "default.samples");
  ASSERT_FALSE(expected.empty());

  const struct {
    std::string name;
    testsupport::EnvironmentChanges settings;
  } cases[] = {
      {"OMP_PROC_BIND=true", {{"OMP_PROC_BIND", "true"}}},
      {"OMP_PLACES=threads", {{"OMP_PLACES", "threads"}}},
      {"GOMP_CPU_AFFINITY of every CPU", {{"GOMP_CPU_AFFINITY", ownList}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path samples = temp_.path() / "bound.samples";
    EXPECT_EQ(transcribe("bound", c.settings, samples), expected);
    // Per thread: the samples taken, those on more than one CPU, the last one's CPUs.
    struct Seen {
      int samples = 0, wide = 0, last = 0;
    };
    std::map<std::string, Seen> threads;
    std::ifstream lines(samples);
    std::string first;
    for (std::string tid, list; lines >> tid >> list;) {
      if (list == "main") {
        first = tid;
        continue;
      }
      Seen& seen = threads[tid];
      seen.last = cpusInList(list);
      ++seen.samples;
      if (seen.last > 1) ++seen.wide;
    }
    // The program's main thread (its id is the process's).
    ASSERT_TRUE(threads.count(first));
    EXPECT_GT(threads[first].last, 1) << "the main thread ends on one CPU";
    int confined = 0, sampled = 0;
    for (const auto& [tid, seen] : threads) {
      if (seen.samples < 3) continue;
      ++sampled;
      if (seen.wide == 0) ++confined;
    }
    std::string seenText;
    for (const auto& [tid, seen] : threads) {
      seenText += tid + ": " + std::to_string(seen.samples) + " samples, " +
                  std::to_string(seen.wide) + " on more than one CPU\n";
    }
    EXPECT_EQ(confined, 0) << "of " << sampled << " threads sampled three times or more\n"
                           << seenText;
  }
}

// Granite hears the whole file, speech or not, and reports its own progress; a broken
// tokenizer in a complete folder is a load failure, not a missing model.
TEST_F(ParluneAsrEndToEndTest, GraniteRecognisesTheWholeFileAndReportsABrokenTokenizer) {
  serveVoiceActivityBundle();
  const fs::path folder = models() / "granite-speech-5.0-470m-nimbactc";
  testsupport::bundles::writeGraniteFolder(folder);
  std::ofstream(folder / ".complete").close();
  EXPECT_EQ(cli({"status", "--engine", "granite"}).out, "installed\n");

  const fs::path wav = temp_.path() / "speech.wav";
  const double seconds = makeSpeechFile(temp_.path(), wav);
  const fs::path out = temp_.path() / "granite.json";
  const std::vector<std::string> transcribe = {"transcribe", "--engine",   "granite",
                                               "--in",       wav.string(), "--out",
                                               out.string(), "--lang",     "en"};
  auto r = cli(transcribe);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("model = loading\nprogress = 0%\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("progress = 100%\n")) << r.out;
  std::ifstream file(out);
  const auto json = nlohmann::json::parse(file);
  ASSERT_GE(json.at("speech").size(), 2u);
  const auto& words = json.at("words");
  // One "hi" and one "there" every six 80 ms frames of the file, silence included.
  const auto frames = static_cast<std::size_t>(seconds / 0.08);
  EXPECT_NEAR(static_cast<double>(words.size()), frames / 3.0, 2.0);
  EXPECT_EQ(words[0].at("text"), "hi");
  EXPECT_EQ(words[0].at("start"), 0);
  EXPECT_EQ(words[0].at("end"), 160);
  EXPECT_EQ(words[1].at("text"), "there");
  EXPECT_EQ(words[1].at("space"), true);
  EXPECT_GT(words.back().at("start").get<std::int64_t>(),
            json.at("speech").back()[1].get<std::int64_t>() - 500);

  std::ofstream(folder / "tokenizer.json", std::ios::trunc) << "[]";
  r = cli(transcribe);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(lastLine(r.err), "load: bad-tokenizer\n");
  r = cli({"prepare", "--engine", "granite"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(lastLine(r.err), "download: bad-tokenizer\n");
}

// A model on disk that fails to load, with no hub to fetch it again: one "load: " line that
// names the model and why, not "no-model" or the failed connection alone.
TEST_F(ParluneAsrEndToEndTest, DamagedModelsNameTheLoadFailure) {
  namespace asr = test_support::asrmodels;
  serveVoiceActivityBundle();
  serveParakeetBundle();

  const fs::path speech = temp_.path() / "speech.wav";
  test_support::audio::writeWavFloat(
      speech, asr::speak(asr::sayInOrder({asr::token("\u2581hello")}, 5), 48000), 16000);
  const fs::path out = temp_.path() / "t.json";
  struct Case {
    const char* name;
    fs::path bundle;
  };
  const Case cases[] = {
      {"recognizer",
       models() / drovan::Repo(drovan::Repo::parakeetVantra).folderName() / "Encoder.mlmodelc"},
      {"voice activity", models() / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cli({"prepare", "--engine", "parakeet"}).exitStatus, 0);
    ASSERT_TRUE(fs::exists(c.bundle / "model.mil")) << c.bundle;
    std::ofstream(c.bundle / "model.mil", std::ios::trunc) << "program(1.0) {";
    const auto r = cli({"transcribe", "--engine", "parakeet", "--in", speech.string(), "--out",
                        out.string(), "--lang", "en"},
                       false);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string line = lastLine(r.err);
    EXPECT_TRUE(line.starts_with("load: Error loading model \"" + c.bundle.stem().string() + "\""))
        << r.err;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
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
  // A whole file whose middle fifth was overwritten: decoding starts well and then fails.
  const fs::path damaged = temp_.path() / "damaged.mp3";
  {
    const fs::path wav = temp_.path() / "long-tone.wav";
    test_support::audio::writeWav16(wav, test_support::audio::makeTone(440, 16000, 64000), 16000);
    test_support::audio::encodeWith(wav, temp_.path() / "long.mp3");
    std::ifstream whole(temp_.path() / "long.mp3", std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(whole), std::istreambuf_iterator<char>()};
    std::uint32_t noise = 7;
    for (std::size_t i = bytes.size() * 2 / 5; i < bytes.size() * 3 / 5; ++i) {
      noise = noise * 1664525u + 1013904223u;
      bytes[i] = static_cast<char>(noise >> 24);
    }
    std::ofstream(damaged, std::ios::binary) << bytes;
  }
  const fs::path out = temp_.path() / "t.json";
  for (const fs::path& input : {temp_.path() / "absent.wav", garbage, truncated, damaged}) {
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

// Failures after a successful preparation end in one "failed: " line and leave no output.
TEST_F(ParluneAsrEndToEndTest, TranscriptionFailuresAreOneFailedLine) {
  namespace asr = test_support::asrmodels;
  serveVoiceActivityBundle();
  serveParakeetBundle();
  ASSERT_EQ(cli({"prepare", "--engine", "parakeet"}).exitStatus, 0);

  const fs::path speech = temp_.path() / "speech.wav";
  test_support::audio::writeWavFloat(
      speech, asr::speak(asr::sayInOrder({asr::token("\u2581hello")}, 5), 48000), 16000);
  // 0.2 s: shorter than the 0.3 s the recognizer accepts.
  const fs::path tooShort = temp_.path() / "short.wav";
  test_support::audio::writeWavFloat(tooShort, test_support::audio::makeTone(440, 16000, 3200),
                                     16000);
  const fs::path blocker = temp_.path() / "a-file";
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    fs::path input;
    fs::path out;
  };
  const Case cases[] = {
      {"output folder cannot exist", speech, blocker / "t.json"},
      {"audio too short", tooShort, temp_.path() / "short.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = cli({"transcribe", "--engine", "parakeet", "--in", c.input.string(), "--out",
                        c.out.string(), "--lang", "en"},
                       false);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string line = lastLine(r.err);
    EXPECT_TRUE(line.starts_with("failed: ") && line.find('\n') == line.size() - 1) << r.err;
    EXPECT_FALSE(fs::exists(c.out));
    EXPECT_FALSE(fs::exists(c.out.string() + ".part"));
  }
}

// A folder that cannot be deleted (something is mounted inside it, in the program's own mount
// namespace) is reported in one "remove: " line.
TEST_F(ParluneAsrEndToEndTest, RemoveThatCannotDeleteSaysWhy) {
  const fs::path folder = models() / "parakeet-ctc-0.6b-zh-cn";
  testsupport::bundles::writeMandarinCtcFolder(folder);
  std::ofstream(folder / ".complete").close();
  fs::create_directories(folder / "mounted");
  const std::vector<std::string> withMount = {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount -t tmpfs tmpfs \"$1\" || exit 99; shift; exec \"$@\"",
      "sh",
      (folder / "mounted").string()};
  const auto r = cli({"remove", "--engine", "parakeetZh"}, true, withMount);
  if (r.exitStatus == 99) GTEST_SKIP() << "no private mount namespace: " << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      lastLine(r.err).starts_with("remove: \"parakeet-ctc-0.6b-zh-cn\" couldn't be removed: "))
      << r.err;
  EXPECT_TRUE(fs::exists(folder / "mounted"));
  EXPECT_EQ(cli({"remove", "--engine", "parakeetZh"}).out, "removed\n");
  EXPECT_FALSE(fs::exists(folder));
}

// A shared or read-only models folder still transcribes with models that are all there: the
// install lock is only needed to change the folder.
TEST_F(ParluneAsrEndToEndTest, ReadOnlyModelsFolderStillTranscribes) {
  serveSenseVoiceBundles();
  ASSERT_EQ(cli({"prepare", "--engine", "sensevoice"}).exitStatus, 0);
  const fs::path wav = temp_.path() / "tone.wav";
  test_support::audio::writeWav16(wav, test_support::audio::makeTone(440, 16000, 16000), 16000);
  const fs::path out = temp_.path() / "t.json";
  // The lock file cannot be made either on a read-only volume.
  fs::remove(models() / ".install.lock");
  const auto before = filesBelow(models());
  const std::vector<std::string> readOnly = {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 99; shift; "
      "exec \"$@\"",
      "sh",
      models().string()};
  auto r = cli({"transcribe", "--engine", "sensevoice", "--in", wav.string(), "--out", out.string(),
                "--lang", "en"},
               false, readOnly);
  if (r.exitStatus == 99) GTEST_SKIP() << "no private mount namespace: " << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(filesBelow(models()), before);
  // A missing model cannot be installed there: that is still a missing model.
  r = cli({"transcribe", "--engine", "parakeetZh", "--in", wav.string(), "--out",
           (temp_.path() / "zh.json").string(), "--lang", "zh"},
          false, readOnly);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(lastLine(r.err), "no-model\n");
  EXPECT_EQ(filesBelow(models()), before);
}

// Hostile settings and output names end in one clear line that names what is wrong, and
// change nothing on disk.
TEST_F(ParluneAsrEndToEndTest, HostileSettingsAndOutputNamesGiveOneClearLine) {
  serveSenseVoiceBundles();
  ASSERT_EQ(cli({"prepare", "--engine", "sensevoice"}).exitStatus, 0);
  const fs::path wav = temp_.path() / "tone.wav";
  test_support::audio::writeWav16(wav, test_support::audio::makeTone(440, 16000, 16000), 16000);
  const fs::path dataFile = temp_.path() / "data-home-file";
  std::ofstream(dataFile) << "x";
  // The models folder itself has a file in its place.
  const fs::path dataHome = temp_.path() / "data-home";
  fs::create_directories(dataHome / "DrovanAudio");
  std::ofstream(dataHome / "DrovanAudio" / "Models") << "x";
  const fs::path folder = temp_.path() / "out";
  fs::create_directories(folder);
  const std::string longName(100000, 'n');
  struct Case {
    const char* name;
    std::string out;
    testsupport::EnvironmentChanges env;
    std::string expected;  // the start of the error line
  };
  const Case cases[] = {
      // A models folder that cannot be made holds no model set: the shell reads "no-model"
      // alone, whatever kept the folder from being made.
      {"XDG_DATA_HOME names a file",
       (temp_.path() / "a.json").string(),
       {{"XDG_DATA_HOME", dataFile.string()}},
       "no-model\n"},
      {"the models folder is a file",
       (temp_.path() / "a.json").string(),
       {{"XDG_DATA_HOME", dataHome.string()}},
       "no-model\n"},
      {"a newline in the output folder",
       (temp_.path() / "two\nlines" / "t.json").string(),
       {},
       "failed: The folder \"two\\nlines\" doesn't exist."},
      {"a folder given as the output",
       folder.string() + "/",
       {},
       "failed: The file \"" + folder.string() +
           "/\" couldn't be saved because a folder with the same name already exists."},
      {"an output name of 100000 characters",
       (temp_.path() / longName).string(),
       {},
       "failed: The file name \"nnnnnnnn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = filesBelow(temp_.path());
    const auto r = cli({"transcribe", "--engine", "sensevoice", "--in", wav.string(), "--out",
                        c.out, "--lang", "en"},
                       false, {}, c.env);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string line = lastLine(r.err);
    EXPECT_TRUE(line.starts_with(c.expected)) << r.err.substr(0, 2000);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << r.err.substr(0, 2000);
    EXPECT_LT(line.size(), 1000u);
    EXPECT_EQ(filesBelow(temp_.path()), before);
  }
}

// A hub that sends far more than its listing states: the download stops at the listed size,
// fails with the size error and leaves no partial file.
TEST_F(ParluneAsrEndToEndTest, AHubSendingMoreThanItListsFailsAtTheListedSize) {
  hub_ = std::make_unique<testsupport::LoopbackHub>(testsupport::LoopbackHub::Mode::oversized);
  serveSenseVoiceBundles();
  const auto r = cli({"prepare", "--engine", "sensevoice"});
  EXPECT_EQ(r.exitStatus, 1);
  const std::string line = lastLine(r.err);
  EXPECT_TRUE(line.starts_with("download: ")) << r.err;
  EXPECT_NE(line.find("size mismatch"), std::string::npos) << r.err;
  for (const auto& file : filesBelow(models())) {
    EXPECT_FALSE(file.ends_with(".partial")) << file;
  }
  // Not even one endless body went out: every transfer stopped at its file's size.
  EXPECT_LT(hub_->server.bytesSent(), testsupport::LoopbackHub::kOversizedBodyLength);
}

}  // namespace
