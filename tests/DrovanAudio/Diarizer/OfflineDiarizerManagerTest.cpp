/*
 * Runs the offline diarizer manager end to end on small generated models and recordings
 * synthesised with sox, so expected turns, window counts and messages can be worked out by hand.
 * The first fixture writes the model set once for the suite and loads it afresh for a test; its
 * tests cover the file, array and two-stage entries, progress, worker failures, cancellation and
 * temporary samples. The second fixture serves the same model set from a loopback hub and follows
 * loading: reused, forced, repaired after a bad file, or failed with the cache kept. Environment
 * variables, the operating system version and offline mode are process-wide, so tests that change
 * them put them back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineDiarizerManager.h"
#include "DiarizerTestModels.h"
#include "LogLines.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelHub.h"
#include "audio/TestAudio.h"
#include "dispatch/Task.h"
#include "foundation/TemporaryDirectory.h"
#include "host/HostInfo.h"
#include "hub/LoopbackHub.h"
#include "platform/CancellationToken.h"

namespace offline_diarizer_manager_test {
namespace {

namespace fs = std::filesystem;
namespace Names = drovan::ModelNames::OfflineDiarizer;
using diarizertest::LogLines;
using drovan::OfflineDiarizationError;
using drovan::OfflineDiarizerConfig;
using drovan::OfflineDiarizerManager;
using drovan::OfflineDiarizerModels;

constexpr int kWindow = 160000;  // the default 10 s window
// 160000 samples over 500 frames is 320 samples a frame, which is 20 ms at 16 kHz; changing one
// constant alone changes the frame length.
constexpr int kFrames = 500;     // 20 ms frames

// Sets an environment variable for the length of a scope and puts the old state back on exit, also
// when the scope ends by an exception. Only the pointer to the name is kept, so the name must
// outlive the object; string literals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again rather than left as an empty string,
    // which readers could tell apart.
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Encodes three bytes at a time into four characters. The last group may hold fewer: with one byte
// left n is 1, giving two characters and "==", and with two bytes left n is 2, giving three
// characters and "=".
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k) {
      // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the bits
      // already gathered. Absent bytes count as zero, so the group is always 24 bits wide and the
      // shifts below hold for a short group too.
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // The shifts are 18, 12, 6 and 0, taking the highest six bits first.
      out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// The offline model set of the hub repository, following the two tones.
void writeOfflineModels(const fs::path& folder) {
  diarizertest::writeOfflineSegmentation(folder / Names::segmentationFile, kWindow, kFrames);
  diarizertest::writeOfflineBandFbank(folder / Names::fbankFile, kWindow, kFrames);
  diarizertest::writeOfflineBandEmbedding(folder / Names::embeddingFile, kFrames);
  diarizertest::writePldaRho(folder / Names::pldaRhoFile);
  std::string psi;
  const float value = 20.0f;
  // 128 floats of 4 bytes make 512 bytes, the length that the loading test later checks as 128 psi
  // values. They are written in the byte order of the host.
  for (int i = 0; i < 128; ++i) psi.append(reinterpret_cast<const char*>(&value), sizeof value);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a test can load it.
  std::ofstream(folder / Names::pldaParameters)
      << R"({"tensors": {"psi": {"data_base64": ")" << base64(psi) << R"("}}})";
}

// A recording of the given speakers as sox makes them (sines of amplitude 0.5), each part
// `seconds` long, written to `file` with the extra sox output options.
void soxRecording(const fs::path& file, const std::vector<std::pair<char, int>>& parts,
                  const std::string& options = "-b 16") {
  using test_support::audio::run;
  using test_support::audio::shellQuote;
  std::string inputs;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Parts are written beside the final file under fixed names, so a second recording in the same
    // folder overwrites those of the first.
    const auto part = file.parent_path() / ("part" + std::to_string(i) + ".wav");
    // Any letter other than A or B gives silence: the same sine at volume 0, which still fills its
    // share of the timeline.
    const std::string tone = parts[i].first == 'A'   ? "sine 400 vol 0.5"
                             : parts[i].first == 'B' ? "sine 2000 vol 0.5"
                                                     : "sine 400 vol 0";
    run("sox -n -r 16000 -c 1 -b 16 " + shellQuote(part.string()) + " synth " +
        std::to_string(parts[i].second) + " " + tone);
    inputs += " " + shellQuote(part.string());
  }
  // Given several inputs, sox joins them end to end in the order listed. The options stand right
  // before the output name and so apply to the output format, not to the parts.
  run("sox" + inputs + " " + options + " " + shellQuote(file.string()));
}

// Reads a 16-bit mono WAV by skipping a fixed 44-byte header, so it suits only the default "-b 16"
// recordings. Dividing by 32768 maps the range to -1 up to just below 1, for example 16384 to 0.5.
std::vector<float> samplesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    std::int16_t v;
    std::memcpy(&v, &bytes[i], 2);
    samples.push_back(static_cast<float>(v) / 32768.0f);
  }
  return samples;
}

// Shares one folder of written models across the suite, while each test gets its own temporary
// folder and its own loaded models.
class OfflineDiarizerManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new foundation::TemporaryDirectory();
    writeOfflineModels(dir_->path() / "models");
  }
  static void TearDownTestSuite() { delete dir_; }

  // Loads new model objects on every call, so a test may swap one out in the returned struct, as
  // the failure test does, without touching the other tests.
  static OfflineDiarizerModels models() {
    const auto folder = dir_->path() / "models";
    OfflineDiarizerModels m;
    m.segmentationModel = coreml::MLModel::load(folder / Names::segmentationFile);
    m.fbankModel = coreml::MLModel::load(folder / Names::fbankFile);
    m.embeddingModel = coreml::MLModel::load(folder / Names::embeddingFile);
    m.pldaRhoModel = coreml::MLModel::load(folder / Names::pldaRhoFile);
    m.pldaPsi = OfflineDiarizerModels::loadPldaPsi(folder);
    // A made-up duration that the first test expects back unchanged as the model compilation time.
    m.compilationDuration = 0.5;
    return m;
  }
  // Returns a manager that already holds its models, so these tests never go to the hub.
  static OfflineDiarizerManager manager(OfflineDiarizerConfig config = {}) {
    OfflineDiarizerManager m(std::move(config));
    m.initialize(models());
    return m;
  }
  fs::path recording(const std::vector<std::pair<char, int>>& parts,
                     const std::string& options = "-b 16") const {
    const auto file = temp.path() / "recording.wav";
    soxRecording(file, parts, options);
    return file;
  }

  static foundation::TemporaryDirectory* dir_;
  foundation::TemporaryDirectory temp;
};

foundation::TemporaryDirectory* OfflineDiarizerManagerTest::dir_ = nullptr;

// Progress calls in order, from whichever thread reports them.
struct ProgressLog {
  // The calls may come from a worker thread, so the list is only appended to under the lock. The
  // tests read it without the lock, after the run has returned.
  std::mutex mutex;
  std::vector<std::pair<int, int>> calls;
  // The returned function holds a pointer to this log, so the log must stay in place and outlive
  // the run that reports to it.
  OfflineDiarizerManager::ProgressCallback callback() {
    return [this](int produced, int total) {
      std::lock_guard lock(mutex);
      calls.emplace_back(produced, total);
    };
  }
};

// Speaker A comes back after B, so the third turn must be given S1 again and not a new label. The
// 0.05 s tolerance is two and a half 20 ms frames.
TEST_F(OfflineDiarizerManagerTest, AbaRecordingGivesTwoSpeakersAtTheirBoundaries) {
  const auto file = recording({{'A', 8}, {'B', 8}, {'A', 9}});
  auto diarizer = manager();
  ProgressLog progress;
  const auto result = diarizer.process(file, progress.callback());

  struct Turn {
    const char* speaker;
    double start, end;
  };
  const Turn expected[] = {{"S1", 0, 8}, {"S2", 8, 16}, {"S1", 16, 25}};
  // An assertion rather than an expectation, since the loop below would index past the end if a
  // turn were absent.
  ASSERT_EQ(result.segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& s = result.segments[i];
    EXPECT_EQ(s.speakerId, expected[i].speaker) << i;
    EXPECT_NEAR(s.startTimeSeconds, expected[i].start, 0.05) << i;
    EXPECT_NEAR(s.endTimeSeconds, expected[i].end, 0.05) << i;
  }
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  // 25 s in windows every 2 s: 13 windows, each reported once, in order.
  ASSERT_EQ(progress.calls.size(), 13u);
  for (int k = 0; k < 13; ++k) {
    EXPECT_EQ(progress.calls[static_cast<std::size_t>(k)], std::make_pair(k + 1, 13));
  }
  ASSERT_TRUE(result.timings);
  EXPECT_GE(result.timings->audioLoadingSeconds, 0);
  EXPECT_EQ(result.timings->modelCompilationSeconds, 0.5);

  // The array entry and prepare-then-cluster give the same turns, with no loading time.
  const auto samples = samplesOf(file);
  // 400000 samples also confirms that the header skipped by samplesOf was exactly 44 bytes long.
  ASSERT_EQ(samples.size(), 25u * 16000u);
  const auto fromArray = diarizer.process(samples);
  ASSERT_TRUE(fromArray.timings);
  EXPECT_EQ(fromArray.timings->audioLoadingSeconds, 0);
  const auto prepared = diarizer.prepare(samples);
  EXPECT_EQ(prepared.segmentationChunkCount(), 13);
  EXPECT_EQ(prepared.audioLoadingSeconds, 0);
  const auto twoStages = diarizer.cluster(prepared);
  // Times are compared exactly and not within a tolerance: the three routes see the same samples,
  // so any difference means that they no longer share the same steps.
  for (const auto* other : {&fromArray, &twoStages}) {
    ASSERT_EQ(other->segments.size(), result.segments.size());
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
      EXPECT_EQ(other->segments[i].speakerId, result.segments[i].speakerId);
      EXPECT_EQ(other->segments[i].startTimeSeconds, result.segments[i].startTimeSeconds);
      EXPECT_EQ(other->segments[i].endTimeSeconds, result.segments[i].endTimeSeconds);
    }
  }
}

// Windows start at 0, 2, 4, 6, 8 and 10 s, so 12 s of audio gives six of them even though only the
// first two lie wholly inside it.
TEST_F(OfflineDiarizerManagerTest, TwelveSecondsReportSixWindows) {
  auto diarizer = manager();
  ProgressLog progress;
  const auto prepared = diarizer.prepare(std::vector<float>(12 * 16000, 0.0f), progress.callback());
  const std::vector<std::pair<int, int>> expected = {{1, 6}, {2, 6}, {3, 6},
                                                     {4, 6}, {5, 6}, {6, 6}};
  EXPECT_EQ(progress.calls, expected);
  EXPECT_EQ(prepared.segmentationChunkCount(), 6);
  // Silence: no local speaker has enough speech, so clustering has nothing to work on.
  EXPECT_TRUE(prepared.timedEmbeddings.empty());
  try {
    // Preparing silence succeeds with an empty list; the error comes only from the clustering
    // stage.
    diarizer.cluster(prepared);
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
}

// Deliberately unrelated to OfflineDiarizationError, so the test can tell that the caller's own
// exception arrives with its type intact and not wrapped.
class ProgressFault : public std::runtime_error {
 public:
  ProgressFault() : std::runtime_error("progress display failed") {}
};

TEST_F(OfflineDiarizerManagerTest, AFailingSegmentationWorkerEndsTheStreamWithItsError) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  // With one window per batch, progress is reported while later windows are still to be segmented,
  // so the fault strikes midway: 20 s gives 10 windows and it comes at the fourth.
  config.segmentation.batchSize = 1;
  auto diarizer = manager(config);
  const std::vector<float> samples(20 * 16000, 0.25f);
  // The failure comes after windows were already handed to the embedding worker.
  int calls = 0;
  EXPECT_THROW(diarizer.prepare(samples,
                                [&](int produced, int) {
                                  ++calls;
                                  if (produced == 4) throw ProgressFault();
                                }),
               ProgressFault);
  // No further report may follow the one that threw.
  EXPECT_EQ(calls, 4);

  // A segmentation model that answers one window per batch of several.
  const auto folder = temp.path() / "short";
  diarizertest::writeOfflineSegmentation(folder, kWindow, kFrames,
                                         diarizertest::OfflineFault::firstWindowOnly);
  auto broken = models();
  broken.segmentationModel = coreml::MLModel::load(folder);
  // This manager keeps the default batch size, so the 10 windows of 20 s go out in one batch and
  // the message can name 1 received against 10 sent.
  OfflineDiarizerManager other;
  other.initialize(broken);
  try {
    other.process(samples);
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(),
              "Processing failed: Segmentation output holds 1 windows but 10 were sent");
  }

  // The consumer failing first ends the producer too: the call returns with its error.
  const auto noWeights = temp.path() / "noWeights";
  diarizertest::writeOfflineEmbedding(noWeights, kWindow / 5, kFrames, false);
  auto unusable = models();
  unusable.embeddingModel = coreml::MLModel::load(noWeights);
  OfflineDiarizerManager third;
  // Initialization stands outside the try block: it has to accept the model, and the absent input
  // is found only when the preparation starts to embed.
  third.initialize(unusable);
  try {
    // 60 s gives 30 windows, which leaves the producer with work to do when the consumer fails. A
    // producer left waiting on a consumer that has gone would hang the test here.
    third.prepare(std::vector<float>(60 * 16000, 0.25f));
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.description(),
              "Model not loaded: Embedding model missing `weights` multiarray input");
  }
}

// The token is cancelled from inside the second of ten progress calls, and the run must stop
// before a third is made.
TEST_F(OfflineDiarizerManagerTest, CancellationEndsThePreparation) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.segmentation.batchSize = 1;
  auto diarizer = manager(config);
  platform::CancellationToken token;
  // No token is passed to process; it is found through the current task, which this scope sets.
  // The scope is declared after the token so that it ends first.
  dispatch::CurrentTaskScope scope(token);
  ProgressLog progress;
  const auto record = progress.callback();
  EXPECT_THROW(diarizer.process(std::vector<float>(20 * 16000, 0.25f),
                                [&](int produced, int total) {
                                  record(produced, total);
                                  if (produced == 2) token.cancel();
                                }),
               platform::CancellationError);
  EXPECT_EQ(progress.calls.size(), 2u);
}

TEST_F(OfflineDiarizerManagerTest, FileEntryRemovesItsTemporarySamplesEvenWhenClusteringFails) {
  const auto scratch = temp.path() / "tmp";
  fs::create_directories(scratch);
  // Set after the fixture made its own folder, so the recording and its parts lie outside scratch,
  // and what is counted there comes from the run alone.
  ScopedEnv tmpdir("TMPDIR", scratch.c_str());
  // Float samples are converted into a temporary sample file; silence leaves nothing to cluster.
  const auto file = recording({{'-', 12}}, "-e floating-point -b 32");
  auto diarizer = manager();
  std::size_t filesDuringRun = 0;
  try {
    diarizer.process(file, [&](int, int) {
      // Counts the entries in scratch while the run is under way, which shows that the temporary
      // file really existed; without it the final emptiness check would prove nothing.
      filesDuringRun = static_cast<std::size_t>(
          std::distance(fs::directory_iterator(scratch), fs::directory_iterator()));
    });
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
  EXPECT_EQ(filesDuringRun, 1u);
  EXPECT_TRUE(fs::is_empty(scratch));
}

// An invalid configuration must be reported before models are loaded, even for calls that have no
// spans to embed.
TEST_F(OfflineDiarizerManagerTest, ConfigurationIsValidatedFirstAndSpansNeedModels) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.segmentation.windowDurationSeconds = 0;
  OfflineDiarizerManager invalid(config);
  for (auto run :
       {+[](OfflineDiarizerManager& m) { m.prepare(std::vector<float>(16000)); },
        +[](OfflineDiarizerManager& m) { m.embedSpans(drovan::ArrayAudioSampleSource({}), {}); }}) {
    try {
      run(invalid);
      ADD_FAILURE();
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
    }
  }
  // Still no models after both calls, so neither went on to load them.
  EXPECT_FALSE(invalid.models());

  auto diarizer = manager();
  const drovan::ArrayAudioSampleSource source(std::vector<float>(3 * 16000, 0.25f));
  EXPECT_TRUE(diarizer.embedSpans(source, {}).empty());
  // The second span ends exactly at the end of the 3 s of audio and is accepted, whereas a span
  // from 5 to 6 s lies wholly beyond it and throws.
  const auto embeddings = diarizer.embedSpans(source, {{0.0, 1.0}, {1.0, 3.0}});
  ASSERT_EQ(embeddings.size(), 2u);
  EXPECT_EQ(embeddings[0].size(), 256u);
  EXPECT_THROW(diarizer.embedSpans(source, {{5.0, 6.0}}), OfflineDiarizationError);
  EXPECT_THROW(OfflineDiarizerManager().cluster({}), OfflineDiarizationError);
}

TEST_F(OfflineDiarizerManagerTest, KnownCrashingReleaseIsWarnedAboutOnEveryInitialization) {
  LogLines log;
  // Overrides the reported version for the whole process until nullopt is set below, so it has to
  // be undone before other tests run.
  host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{14, 6, 1});
  OfflineDiarizerManager diarizer;
  diarizer.initialize(models());
  diarizer.initialize(models());
  host::HostInfo::setOperatingSystemVersion(std::nullopt);
  diarizer.initialize(models());
  std::size_t warnings = 0;
  for (const auto& line : log.of("OfflineDiarizer")) {
    warnings += line.rfind("macOS 14 has a known Apple BNNS bug", 0) == 0 ? 1 : 0;
  }
  // The first two initializations warn once each and the third, on the real version, adds nothing.
  // A warning shown once per process would give 1 here.
  EXPECT_EQ(warnings, 2u);
}

// Loading through the loopback hub.
class OfflineDiarizerLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeOfflineModels(temp.path() / "hub");
    // The folder is served under the revision that the hub client expects for this repository, so
    // its requests match what is on offer.
    hub.serveFolder("DrovanInference/speaker-diarization-coreml", temp.path() / "hub",
                    drovan::ModelHub::expectedRevision(drovan::Repo::diarizer));
  }
  // Offline mode is static state; resetting it here covers a test that stops between switching it
  // on and off.
  void TearDown() override { drovan::ModelHub::setOfflineMode(false); }
  fs::path root() const { return temp.path() / "Models"; }
  fs::path cache() const { return root() / "speaker-diarization"; }
  // Returns the matching prefixes in log order rather than the lines themselves, so tails that
  // vary, such as timings and paths, drop out and the result can be compared with a fixed list.
  static std::vector<std::string> startingWith(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& prefixes) {
    std::vector<std::string> kept;
    for (const auto& line : lines) {
      for (const auto& prefix : prefixes) {
        if (line.rfind(prefix, 0) == 0) kept.push_back(prefix);
      }
    }
    return kept;
  }

  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
};

// The inner block ends the first manager, so the second one starts with nothing in memory and has
// to read the cached folder from disk.
TEST_F(OfflineDiarizerLoadingTest, LoadsOnceFallsBackOnceAndPurgesWhenForced) {
  {
    LogLines log;
    OfflineDiarizerManager diarizer;
    diarizer.prepareModels(root());
    ASSERT_TRUE(diarizer.models());
    EXPECT_TRUE(diarizer.spanEmbedder());
    EXPECT_TRUE(
        log.contains("OfflineDiarizer", "Offline diarizer models loaded from " + root().string()));
    const auto requests = hub.fileRequests();
    // Cleared so that the exact comparison below covers the second call alone: one line about
    // skipping, and no sign of a load.
    log.clear();
    diarizer.prepareModels(root());
    EXPECT_EQ(log.of("OfflineDiarizer"),
              std::vector<std::string>{"Offline diarizer models already prepared; skipping load"});
    // A forced reload removes the cached repository and fetches it again.
    diarizer.prepareModels(root(), nullptr, true);
    EXPECT_GT(hub.fileRequests(), requests);
  }
  // A cached file that cannot be read: the first load fails, the folder is removed and the
  // second load fetches everything again.
  std::ofstream(cache() / Names::pldaParameters) << "{}";
  LogLines log;
  OfflineDiarizerManager diarizer;
  diarizer.prepareModels(root());
  ASSERT_TRUE(diarizer.models());
  EXPECT_EQ(diarizer.models()->pldaPsi.size(), 128u);
  const std::vector<std::string> expected = {
      "Initial offline diarizer model load failed: Processing failed: Failed to decode PLDA psi "
      "parameters",
      "Attempting fallback download and compilation",
      "Offline diarizer models initialized",
      "Segmentation model prewarmed in ",
      "Embedding stack prewarmed in ",
      "Fallback download + compile completed in "};
  // The "loaded from" prefix is searched for but is not in the expected list, so the test also
  // fails if the fallback route logs the line of an ordinary load.
  EXPECT_EQ(startingWith(log.of("OfflineDiarizer"),
                         {expected[0], expected[1], expected[2], expected[3], expected[4],
                          expected[5], "Offline diarizer models loaded from "}),
            expected);
  bool atPath = false;
  const std::string ending = "s at " + root().string();
  for (const auto& line : log.of("OfflineDiarizer")) {
    // The length is checked first because the subtraction is unsigned: on a line shorter than the
    // ending it would wrap round and compare would throw.
    atPath |= line.rfind(expected[5], 0) == 0 && line.size() > ending.size() &&
              line.compare(line.size() - ending.size(), ending.size(), ending) == 0;
  }
  EXPECT_TRUE(atPath);
}

// A failed load normally removes the folder and fetches again. When that fetch could not succeed,
// removal would only lose files, so each case expects the error and an untouched cache.
TEST_F(OfflineDiarizerLoadingTest, FailedLoadsKeepTheCacheWhenFetchingAgainCannotHelp) {
  // The folder also holds the chunked diarizer's models, which offline cannot be fetched again.
  const auto chunked = cache() / drovan::ModelNames::Diarizer::segmentationFile;
  diarizertest::writeSegmentation(chunked);
  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
    const char* message;
  };
  platform::CancellationToken cancelled;
  cancelled.cancel();
  // Optional so that the cancelled token is current only between arrange and undo; left in place,
  // it would cancel the case after it as well.
  std::optional<dispatch::CurrentTaskScope> scope;
  const Case cases[] = {
      {"offline", [] { drovan::ModelHub::setOfflineMode(true); },
       [] { drovan::ModelHub::setOfflineMode(false); },
       "Offline mode: load failed and re-download blocked. "},
      {"cancelled", [&] { scope.emplace(cancelled); }, [&] { scope.reset(); },
       "Load cancelled; preserving model cache. "},
      {"unreachable", [&] { hub.server.stop(); }, [] {},
       "Load failed with transient network error; preserving model cache for resume. "},
  };
  for (const auto& c : cases) {
    LogLines log;
    OfflineDiarizerManager diarizer;
    c.arrange();
    EXPECT_ANY_THROW(diarizer.prepareModels(root())) << c.name;
    c.undo();
    EXPECT_FALSE(diarizer.models()) << c.name;
    EXPECT_TRUE(fs::exists(chunked / "model.mil")) << c.name;
    // Looks for two prefixes but expects one, which shows that the reason was logged once and the
    // fallback download was not attempted.
    EXPECT_EQ(startingWith(log.of("OfflineDiarizer"),
                           {c.message, "Attempting fallback download and compilation"}),
              std::vector<std::string>{c.message})
        << c.name;
  }
}

TEST_F(OfflineDiarizerLoadingTest, FirstUseLoadsFromTheDefaultFolder) {
  // The temporary path string lasts only for this statement, which is enough because setenv stores
  // a copy. The variable stays set to the end of the test, so the default folder checked below is
  // the one used for loading.
  ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").c_str());
  fs::create_directories(temp.path() / "data");
  OfflineDiarizerManager diarizer;
  // With no audio and no spans the result is empty, yet the call still loads the models.
  EXPECT_TRUE(diarizer.embedSpans(drovan::ArrayAudioSampleSource({}), {}).empty());
  EXPECT_TRUE(diarizer.models());
  EXPECT_TRUE(fs::exists(OfflineDiarizerModels::defaultModelsDirectory() / "speaker-diarization" /
                         Names::fbankFile));
}

}  // namespace
}  // namespace offline_diarizer_manager_test
