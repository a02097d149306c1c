/*
 * Tests two decisions of ChunkProcessor on generated speech: where the trailing silence is cut and
 * where later windows start. A script writes the audio together with a timeline of its phrases,
 * and spokenPauses loads both, so the positions the processor picks can be checked against the
 * times at which something is said.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/ChunkProcessor.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "audio/TestAudio.h"

// Window planning on spoken English with real pauses (espeak-ng phrases separated by sox
// silence), where the quiet places are the ones a listener hears, not synthetic frames.
namespace drovan {
namespace {

namespace ta = test_support::audio;

struct Speech {
  std::vector<float> samples;                      // 16 kHz mono
  std::vector<std::pair<double, double>> phrases;  // seconds
};

// The script leaves speech.wav and speech.timeline in the folder, and sox turns the first into
// bare 32-bit floats that can be read without parsing a header. A file that cannot be opened gives
// empty vectors, which the callers catch by asserting three phrases.
Speech spokenPauses(const ta::TempDir& dir) {
  ta::run("bash " +
          ta::shellQuote(std::string(DROVAN_SOURCE_DIR) + "/tests/support/make-spoken-pauses.sh") +
          " " + ta::shellQuote(dir.path().string()));
  const auto raw = dir.path() / "speech.f32";
  ta::run("sox " + ta::shellQuote((dir.path() / "speech.wav").string()) +
          " -t f32 -e floating-point -r 16000 -c 1 " + ta::shellQuote(raw.string()));
  Speech speech;
  std::ifstream in(raw, std::ios::binary);
  float value = 0;
  while (in.read(reinterpret_cast<char*>(&value), sizeof value)) speech.samples.push_back(value);
  std::ifstream timeline(dir.path() / "speech.timeline");
  double start = 0, end = 0;
  while (timeline >> start >> end) speech.phrases.emplace_back(start, end);
  return speech;
}

ChunkProcessor processorOverSpeech(std::vector<float> samples) {
  // The length is taken first, because the samples are moved away in the next statement.
  const auto n = static_cast<std::int64_t>(samples.size());
  return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), n);
}

// Both ends are exclusive: a time exactly on the start or end of a phrase counts as lying in the
// pause.
bool insidePhrase(const std::vector<std::pair<double, double>>& phrases, double seconds) {
  for (const auto& [start, end] : phrases)
    if (seconds > start && seconds < end) return true;
  return false;
}

TEST(ChunkProcessorSpeechTest, TrailingSilenceIsTrimmedAfterTheLastWordAndNotBefore) {
  ta::TempDir dir;
  const auto speech = spokenPauses(dir);
  ASSERT_EQ(speech.phrases.size(), 3u);
  const auto total = static_cast<std::int64_t>(speech.samples.size());
  const auto lastWordEnd = static_cast<std::int64_t>(speech.phrases.back().second * 16000);
  const auto end = processorOverSpeech(speech.samples).trailingSilenceTrimmedEnd();
  EXPECT_GE(end, lastWordEnd);              // no speech is cut
  EXPECT_LE(end, lastWordEnd + 16000 / 2);  // most of the 2.5 s tail is gone
  EXPECT_LT(end, total);
}

TEST(ChunkProcessorSpeechTest, PauseCutsFallBetweenPhrases) {
  ta::TempDir dir;
  auto once = spokenPauses(dir);
  ASSERT_EQ(once.phrases.size(), 3u);
  // Said twice in a row (about 27 s), so the first window's last 5 s hold the pause between
  // the two takes.
  Speech twice = once;
  // The second take begins where the first one ends, so its phrases move by the length of one
  // take: at 13.5 s, a phrase from 1 s returns at 14.5 s.
  const double offset = static_cast<double>(once.samples.size()) / 16000;
  twice.samples.insert(twice.samples.end(), once.samples.begin(), once.samples.end());
  for (const auto& [start, end] : once.phrases)
    twice.phrases.emplace_back(start + offset, end + offset);
  ASSERT_GT(twice.samples.size(), 240000u);

  auto p = processorOverSpeech(twice.samples);
  const auto g = p.windowGeometry(false, AsrModelVersion::v3);
  const auto decisions = p.planChunkStarts(g.windowSamples, g.strideSamples, false, true);
  ASSERT_GE(decisions.size(), 2u);
  bool anyCut = false;
  // The first window is left out, as its start is not a choice between pauses. Starts without
  // pauseCut may fall inside a phrase, so they are not checked.
  for (std::size_t i = 1; i < decisions.size(); ++i) {
    const double at = static_cast<double>(decisions[i].start) / 16000;
    SCOPED_TRACE("window " + std::to_string(i) + " starts at " + std::to_string(at) + " s");
    if (decisions[i].pauseCut) {
      anyCut = true;
      EXPECT_FALSE(insidePhrase(twice.phrases, at));
    }
  }
  // Without this the test would also pass if no start were ever placed in a pause.
  EXPECT_TRUE(anyCut) << "no window start was placed in a pause";
}

}  // namespace
}  // namespace drovan
