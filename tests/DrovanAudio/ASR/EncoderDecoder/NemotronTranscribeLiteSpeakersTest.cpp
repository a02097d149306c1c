#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "ASR/Types/ASRError.h"
#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Nemotron3TestModels.h"
#include "Shared/Audio/AudioMel.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelHub.h"
#include "asrmodels/TinyTranscribeLiteModels.h"
#include "audio/TestAudio.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using Manager = NemotronTranscribeLiteManager;
using Word = NemotronTranscribeLiteWord;
using Probabilities = Manager::SpeakerProbabilities;
constexpr int kS = Manager::speakerCount;

Probabilities frames(std::int64_t count, const std::function<float(std::int64_t, int)>& value) {
  Probabilities p;
  p.frameCount = count;
  p.probabilities.resize(static_cast<std::size_t>(count * kS));
  for (std::int64_t f = 0; f < count; ++f) {
    for (int s = 0; s < kS; ++s) p.probabilities[f * kS + s] = value(f, s);
  }
  return p;
}

float at(const std::vector<float>& grid, std::int64_t row, int speaker) {
  return grid[static_cast<std::size_t>(row * kS + speaker)];
}

TEST(NemotronTranscribeLiteSpeakers, PoolsFitsAndPrunesTheGrid) {
  // Speaker 0 rises with the frame index: the last pooled row of 100 frames averages the
  // four frames 96..99 and is copied down to the end.
  const auto rising = frames(100, [](std::int64_t f, int s) { return s == 0 ? f / 100.0f : 0.0f; });
  const auto grid = Manager::speakerGrid(rising, 40);
  ASSERT_EQ(grid.size(), 40u * kS);
  EXPECT_NEAR(at(grid, 6, 0), 0.515f, 1e-6);
  EXPECT_NEAR(at(grid, 11, 0), 0.915f, 1e-6);
  for (std::int64_t r = 12; r < 40; ++r) EXPECT_NEAR(at(grid, r, 0), 0.975f, 1e-6) << r;
  EXPECT_NEAR(at(grid, 5, 0), 0.435f, 1e-6);  // a kept speaker keeps its quiet rows
  EXPECT_NEAR(at(grid, 3, 0), 0.275f, 1e-6);

  // With 20 encoder frames (13 pooled rows and 7 copies) no speaker can reach 25 rows.
  const auto shortGrid = Manager::speakerGrid(rising, 20);
  ASSERT_EQ(shortGrid.size(), 20u * kS);
  for (float v : shortGrid) EXPECT_EQ(v, 0.0f);

  // 24 active rows are pruned, 25 stay; extra pooled rows beyond E are dropped.
  const auto bands = frames(8 * 50, [](std::int64_t f, int s) {
    if (s == 2) return f < 8 * 24 ? 0.9f : 0.1f;
    if (s == 3) return f < 8 * 25 ? 0.9f : 0.1f;
    return 0.0f;
  });
  const auto pruned = Manager::speakerGrid(bands, 30);
  ASSERT_EQ(pruned.size(), 30u * kS);
  EXPECT_EQ(at(pruned, 0, 2), 0.0f);
  EXPECT_EQ(at(pruned, 29, 2), 0.0f);
  EXPECT_FLOAT_EQ(at(pruned, 24, 3), 0.9f);
  EXPECT_FLOAT_EQ(at(pruned, 29, 3), 0.1f);

  // No diarizer frames: rows of zeros; more claimed frames than values are not read.
  EXPECT_EQ(Manager::speakerGrid(Probabilities{}, 3), std::vector<float>(3 * kS, 0.0f));
  Probabilities lying = frames(2, [](std::int64_t, int) { return 0.9f; });
  lying.frameCount = 1000;
  EXPECT_EQ(Manager::speakerGrid(lying, 2).size(), 2u * kS);
}

TEST(NemotronTranscribeLiteSpeakers, ChoosesTheNearestActiveSpeaker) {
  const std::int64_t rows = 60;
  std::vector<float> grid(rows * kS, 0.0f);
  auto set = [&](std::int64_t row, int speaker, float v) { grid[row * kS + speaker] = v; };
  set(7, 1, 0.7f);   // three rows before 10
  set(13, 6, 0.9f);  // three rows after 10: later in the search
  set(20, 2, 0.8f);  // a tie: the lower index wins
  set(20, 5, 0.8f);
  set(59, 4, 0.6f);  // the last row
  set(59, 3, 0.5f);  // exactly the threshold is not active
  struct Case {
    const char* name;
    double start;
    int expected;
  };
  // Words in order: each falls back to the one before it.
  const std::vector<Case> cases = {
      {"nothing within 12 rows of the first word", 33 * 0.08 + 0.01, 0},
      {"the row before wins at equal distance", 10 * 0.08 + 0.01, 1},
      {"a tie", 20 * 0.08 + 0.01, 2},
      {"beyond the end searches from the last row", 100.0, 4},
      {"nothing near: the previous word's speaker", 33 * 0.08 + 0.01, 4},
      {"a row after", 15 * 0.08 + 0.01, 6},
  };
  std::vector<Word> words;
  for (const auto& c : cases) words.emplace_back(c.name, c.start);
  const auto speakers = Manager::chooseSpeakers(words, grid, rows);
  ASSERT_EQ(speakers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(speakers[i], cases[i].expected) << cases[i].name;
  EXPECT_EQ(Manager::chooseSpeakers(words, {}, 0), std::vector<int>(words.size(), 0));
}

// The diarizer's models load once and serve every later call with the same compute units.
TEST(NemotronTranscribeLiteSpeakers, LoadedDiarizerIsReusedAcrossCalls) {
  std::vector<coreml::MLComputeUnits> loads;
  bool failNext = false;
  auto runner = Manager::reusingLoadedDiarizer([&](coreml::MLComputeUnits units) {
    if (failNext) {
      failNext = false;
      throw std::runtime_error("no models");
    }
    loads.push_back(units);
    const auto loaded = static_cast<std::int64_t>(loads.size());
    return Manager::LoadedDiarizer([loaded](std::span<const float> audio) {
      return Probabilities{{}, loaded * 1000 + static_cast<std::int64_t>(audio.size())};
    });
  });
  const std::vector<float> audio(16, 0.0f);
  using Units = coreml::MLComputeUnits;
  const struct {
    Units units;
    bool failLoad;
    std::int64_t frameCount;  // which load served the call, and the audio it saw
    std::size_t loads;
  } calls[] = {
      {Units::cpuOnly, false, 1016, 1}, {Units::cpuOnly, false, 1016, 1},
      {Units::all, false, 2016, 2},     {Units::all, false, 2016, 2},
      {Units::cpuOnly, true, -1, 2},  // a failed load keeps nothing
      {Units::cpuOnly, false, 3016, 3}, {Units::cpuOnly, false, 3016, 3},
  };
  for (const auto& call : calls) {
    failNext = call.failLoad;
    if (call.failLoad) {
      EXPECT_THROW(runner(audio, call.units), std::runtime_error);
    } else {
      EXPECT_EQ(runner(audio, call.units).frameCount, call.frameCount);
    }
    EXPECT_EQ(loads.size(), call.loads);
  }
}

class NemotronTranscribeLiteSpeakerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::asrmodels::writeTranscribeLiteBundle(dir.path());
    manager = std::make_unique<Manager>(
        NemotronTranscribeLiteModels::load(dir.path(), coreml::MLComputeUnits::cpuOnly));
  }
  test_support::audio::TempDir dir;
  std::unique_ptr<Manager> manager;
};

TEST_F(NemotronTranscribeLiteSpeakerRun, LabelsWordsAndSplitsTurns) {
  // 60 encoder frames: speaker 3 over the first 30, speaker 5 over the rest.
  const std::vector<float> audio(60 * 8 * 160, 0.0f);
  std::atomic<std::size_t> seen{0};
  manager->setDiarizerRunner([&](std::span<const float> samples, coreml::MLComputeUnits units) {
    seen = samples.size();
    EXPECT_EQ(units, coreml::MLComputeUnits::cpuOnly);
    return frames(480,
                  [](std::int64_t f, int s) { return (f < 240 ? s == 3 : s == 5) ? 0.9f : 0.05f; });
  });
  const auto result = manager->transcribeWithSpeakers(audio, coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(seen.load(), audio.size());
  ASSERT_EQ(result.words.size(), 60u);
  EXPECT_EQ(result.words[29].speaker, 3);
  EXPECT_EQ(result.words[30].speaker, 5);
  EXPECT_EQ(result.words[30].text, "w30");
  const auto turns = result.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].speaker, 5);
  EXPECT_NEAR(turns[1].start, 30 * 0.08, 1e-9);
  ASSERT_TRUE(result.timings.diarizerSeconds);
  EXPECT_GE(*result.timings.diarizerSeconds, 0.0);
  EXPECT_GE(result.timings.totalSeconds, result.timings.encoderSeconds);
  EXPECT_EQ(nlohmann::ordered_json(result.words[0]).dump(),
            R"({"text":"w0","start":0.0,"speaker":3})");
}

TEST_F(NemotronTranscribeLiteSpeakerRun, ErrorsComeInTheirOrder) {
  // A transcription error is thrown only once the diarizer has ended.
  std::atomic<bool> ended{false};
  manager->setDiarizerRunner([&](std::span<const float>, coreml::MLComputeUnits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ended = true;
    return Probabilities{};
  });
  try {
    manager->transcribeWithSpeakers(std::vector<float>(100, 0.0f));
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorCase(), ASRError::Case::invalidAudioData);
    EXPECT_TRUE(ended.load());
  }

  // Both fail: the transcription's error wins; alone, the diarizer's comes through unchanged.
  manager->setDiarizerRunner([](std::span<const float>, coreml::MLComputeUnits) -> Probabilities {
    throw std::runtime_error("diarizer down");
  });
  EXPECT_THROW(manager->transcribeWithSpeakers(std::vector<float>(100, 0.0f)), ASRError);
  try {
    manager->transcribeWithSpeakers(std::vector<float>(3200, 0.0f));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "diarizer down");
  }
  // The manager is still usable.
  EXPECT_EQ(manager->transcribe(std::vector<float>(640, 0.0f)).text(), "w0");
}

// ---- The Nemotron 3 diarizer, fetched from a loopback hub ----

// Puts the toolkit's models root (under XDG_DATA_HOME) in a test folder while it lives.
class DataHome {
 public:
  explicit DataHome(const fs::path& folder) {
    if (const char* old = getenv("XDG_DATA_HOME")) old_ = old;
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~DataHome() {
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

 private:
  std::optional<std::string> old_;
};

// Files of this process's memory mappings whose path holds `part`.
std::vector<std::string> mappedFiles(const std::string& part) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Tone A for 6 s, then tone B for 6 s: 150 words of 80 ms.
std::vector<float> twoSpeakers() {
  auto audio = test_support::audio::makeTone(nemotron3test::kToneA, 16000, 96000);
  const auto b = test_support::audio::makeTone(nemotron3test::kToneB, 16000, 96000);
  audio.insert(audio.end(), b.begin(), b.end());
  return audio;
}

std::vector<std::optional<int>> speakersOf(const NemotronTranscribeLiteResult& result) {
  std::vector<std::optional<int>> speakers;
  for (const auto& word : result.words) speakers.push_back(word.speaker);
  return speakers;
}

class NemotronTranscribeLiteNemotron3 : public ::testing::Test {
 protected:
  // The diarizer's repository with the offline preset's model, which hears tone A as speaker
  // 0 and tone B as speaker 1, and the silence embedding; the embedding's answer waits
  // `kSlowFile` so that the time of a download is plain to see.
  void SetUp() override {
    const auto config = Nemotron3Config::offline();
    const auto source = temp / "hub";
    nemotron3test::FullGraphOptions options;
    options.chunkEncFrames = config.chunkEncFrames();
    options.fifoLen = config.fifoLen;
    options.spkcacheLen = config.spkcacheLen;
    nemotron3test::writeFullGraphModel(source / config.hubSubdirectory() / config.modelFileName,
                                       options);
    const std::vector<float> silence(Nemotron3Config::preEncoderDims, -1.0f);
    const std::string silenceBytes(reinterpret_cast<const char*>(silence.data()),
                                   silence.size() * sizeof(float));
    std::ofstream(source / ModelNames::Nemotron3::silenceEmbeddingFile, std::ios::binary)
        << silenceBytes;
    const Repo repo = Repo::nemotron3Diarization;
    const std::string revision = ModelHub::expectedRevision(repo);
    hub.serveFolder(repo.remotePath(), source, revision);
    auto slow = testsupport::ScriptedResponse::file(silenceBytes);
    slow.delayBeforeHeaders = kSlowFile;
    hub.server.route("/" + repo.remotePath() + "/resolve/" + revision + "/" +
                         ModelNames::Nemotron3::silenceEmbeddingFile,
                     slow);

    test_support::asrmodels::writeTranscribeLiteBundle(temp / "lite");
    manager = std::make_unique<Manager>(NemotronTranscribeLiteModels::load(temp / "lite", kCpu));
  }
  int loads() const {
    int count = 0;
    for (const auto& r : capture.records()) {
      if (r.category == "Nemotron3Models" &&
          r.message.rfind("Loaded Nemotron 3 diarization model in ", 0) == 0) {
        ++count;
      }
    }
    return count;
  }

  static constexpr auto kCpu = coreml::MLComputeUnits::cpuOnly;
  static constexpr std::chrono::milliseconds kSlowFile{300};
  const fs::path diarizerFolder = "nemotron-3-diarization";
  test_support::audio::TempDir temp;
  DataHome home{temp / "data"};
  testsupport::LoopbackHub hub;
  oslog::LogCapture capture;
  std::unique_ptr<Manager> manager;
  const std::vector<float> audio = twoSpeakers();
};

TEST_F(NemotronTranscribeLiteNemotron3, EachCallLoadsTheDiarizerAndReleasesIt) {
  // No set-up: the manager fetches and loads the diarizer itself.
  const auto first = manager->transcribeWithSpeakers(audio, kCpu);
  EXPECT_GT(hub.fileRequests(), 0u);
  const auto folder = temp / "data/DrovanAudio/Models" / diarizerFolder;
  const auto model = folder / "monolithic/v2" / Nemotron3Config::offline().modelFileName;
  EXPECT_TRUE(fs::exists(model / "coremldata.bin"));
  EXPECT_EQ(loads(), 1);
  ASSERT_EQ(first.words.size(), 150u);
  EXPECT_EQ(first.words.front().speaker, 0);
  EXPECT_EQ(first.words.back().speaker, 1);
  const auto turns = first.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NEAR(turns[1].start, 6.0, 0.25);
  // The diarizer's time holds its download and load.
  ASSERT_TRUE(first.timings.diarizerSeconds);
  EXPECT_GE(*first.timings.diarizerSeconds, 0.3);
  EXPECT_GE(first.timings.totalSeconds, *first.timings.diarizerSeconds);

  // Its models are released with the call: nothing of the folder stays mapped.
  ASSERT_TRUE(fs::exists(model / "weights/weight.bin"));
  EXPECT_EQ(mappedFiles(folder.string()), std::vector<std::string>{});

  // The next call loads again, from the models already on disk, and hears the same speakers.
  const auto files = hub.fileRequests();
  const auto second = manager->transcribeWithSpeakers(audio, kCpu);
  EXPECT_EQ(hub.fileRequests(), files);
  EXPECT_EQ(loads(), 2);
  EXPECT_EQ(speakersOf(second), speakersOf(first));
  EXPECT_EQ(mappedFiles(folder.string()), std::vector<std::string>{});

  // The load's time is the second call's too: a fresh download is plain in it.
  fs::remove_all(folder);
  const auto third = manager->transcribeWithSpeakers(audio, kCpu);
  EXPECT_GT(hub.fileRequests(), files);
  EXPECT_EQ(loads(), 3);
  ASSERT_TRUE(third.timings.diarizerSeconds);
  EXPECT_GE(*third.timings.diarizerSeconds, 0.3);
}

TEST_F(NemotronTranscribeLiteNemotron3, ARunnerSetBeforehandIsUsedInstead) {
  int runs = 0;
  manager->setDiarizerRunner([&](std::span<const float>, coreml::MLComputeUnits) {
    ++runs;
    return Manager::SpeakerProbabilities{};
  });
  const auto result = manager->transcribeWithSpeakers(audio, kCpu);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(hub.fileRequests(), 0u);
  ASSERT_FALSE(result.words.empty());
  for (const auto& word : result.words) EXPECT_EQ(word.speaker, 0);
  // An empty runner goes back to the Nemotron 3 diarizer.
  manager->setDiarizerRunner({});
  EXPECT_EQ(speakersOf(manager->transcribeWithSpeakers(audio, kCpu)).back(), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_GT(hub.fileRequests(), 0u);
}

}  // namespace
}  // namespace drovan
