/*
 * Runs speech recognition and speaker diarization together and checks where the diarizer comes
 * from. The fixture serves a small diarizer model from a loopback hub, loads a tiny recognizer
 * from disk, and points the models root at a temporary folder. The member function on the manager
 * needs a runner to be set already, while the free function transcribeWithSpeakers obtains one
 * through the hub when there is none. Request counters and captured log records show whether a
 * call downloaded or loaded anything.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Types/ASRError.h"
#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Nemotron3TestModels.h"
#include "Pipelines/TranscriptionWithSpeakers.h"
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
const auto kCpu = coreml::MLComputeUnits::cpuOnly;

// Puts the toolkit's models root (under XDG_DATA_HOME) in a test folder while it lives.
class DataHome {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. If the variable was unset, old_ stays empty, and the destructor then removes the
  // variable instead of leaving it set to an empty value.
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
  // A copy would restore the variable a second time, possibly while another instance still relies
  // on its own folder.
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

 private:
  std::optional<std::string> old_;
};

// The diarizer's repository with the offline preset's model, which hears tone A as speaker 0
// and tone B as speaker 1, and the silence embedding.
void serveNemotron3(testsupport::LoopbackHub& hub, const fs::path& source) {
  const auto config = Nemotron3Config::offline();
  nemotron3test::FullGraphOptions options;
  // The model's shape options come from the same config that names its folder and file, so the
  // graph and the preset agree on chunk, FIFO and cache lengths.
  options.chunkEncFrames = config.chunkEncFrames();
  options.fifoLen = config.fifoLen;
  options.spkcacheLen = config.spkcacheLen;
  nemotron3test::writeFullGraphModel(source / config.hubSubdirectory() / config.modelFileName,
                                     options);
  const std::vector<float> silence(Nemotron3Config::preEncoderDims, -1.0f);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the folder is served. The file holds raw floats with no header.
  std::ofstream(source / ModelNames::Nemotron3::silenceEmbeddingFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(silence.data()),
             static_cast<std::streamsize>(silence.size() * sizeof(float)));
  const Repo repo = Repo::nemotron3Diarization;
  hub.serveFolder(repo.remotePath(), source, ModelHub::expectedRevision(repo));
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

// Member order matters here: home is built from temp, so temp must be declared first. Destruction
// runs in reverse, so the environment is restored before the folder object is destroyed.
class TranscriptionWithSpeakers : public ::testing::Test {
 protected:
  void SetUp() override {
    serveNemotron3(hub, temp / "hub");
    test_support::asrmodels::writeTranscribeLiteBundle(temp / "lite");
    manager = std::make_unique<Manager>(NemotronTranscribeLiteModels::load(temp / "lite", kCpu));
  }
  test_support::audio::TempDir temp;
  DataHome home{temp / "data"};
  testsupport::LoopbackHub hub;
  std::unique_ptr<Manager> manager;
  const std::vector<float> audio = twoSpeakers();
};

TEST_F(TranscriptionWithSpeakers, Nemotron3IsFetchedLoadedOnceAndKeptForLaterCalls) {
  // The recognizer on its own has no diarizer.
  try {
    manager->transcribeWithSpeakers(audio, kCpu);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: transcribeWithSpeakers has no diarizer: set one with "
              "setDiarizerRunner");
  }
  EXPECT_EQ(hub.fileRequests(), 0u);

  oslog::LogCapture capture;
  // Counts the log records whose message begins with the load text; rfind with position 0 matches
  // only at the start. The capture has to exist before the first call for its load to be counted.
  const auto loads = [&] {
    int count = 0;
    for (const auto& r : capture.records()) {
      if (r.category == "Nemotron3Models" &&
          r.message.rfind("Loaded Nemotron 3 diarization model in ", 0) == 0) {
        ++count;
      }
    }
    return count;
  };
  const auto first = transcribeWithSpeakers(*manager, audio, kCpu);
  EXPECT_GT(hub.fileRequests(), 0u);
  EXPECT_TRUE(fs::exists(temp / "data/DrovanAudio/Models/nemotron-3-diarization/monolithic/v2/" /
                         Nemotron3Config::offline().modelFileName / "coremldata.bin"));
  EXPECT_EQ(loads(), 1);
  ASSERT_EQ(first.words.size(), 150u);
  EXPECT_EQ(first.words.front().speaker, 0);
  EXPECT_EQ(first.words.back().speaker, 1);
  const auto turns = first.turns();
  ASSERT_EQ(turns.size(), 2u);
  // The second turn should begin where tone B does, at 6 s; the tolerance of 0.25 s is about three
  // 80 ms words.
  EXPECT_NEAR(turns[1].start, 6.0, 0.25);
  EXPECT_TRUE(first.timings.diarizerSeconds);

  // The second call neither asks the hub nor loads again, and hears the same speakers.
  const auto files = hub.fileRequests();
  const auto listings = hub.listingRequests();
  const auto second = transcribeWithSpeakers(*manager, audio, kCpu);
  EXPECT_EQ(hub.fileRequests(), files);
  EXPECT_EQ(hub.listingRequests(), listings);
  EXPECT_EQ(loads(), 1);
  EXPECT_EQ(speakersOf(second), speakersOf(first));
}

TEST_F(TranscriptionWithSpeakers, ARunnerSetBeforehandIsKept) {
  int runs = 0;
  // This runner returns no probabilities at all, yet each word is still expected to get speaker 0.
  // The run count and the absence of file requests show that it was used and not replaced by a
  // fetched diarizer.
  manager->setDiarizerRunner([&](std::span<const float>, coreml::MLComputeUnits) {
    ++runs;
    return Manager::SpeakerProbabilities{};
  });
  const auto result = transcribeWithSpeakers(*manager, audio, kCpu);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(hub.fileRequests(), 0u);
  ASSERT_FALSE(result.words.empty());
  for (const auto& word : result.words) EXPECT_EQ(word.speaker, 0);
}

}  // namespace
}  // namespace drovan
