#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

namespace tiny = test_support::asrmodels;

// Minutes of "speech": words of two to four frames with short gaps, whole words made of a
// word piece and a continuation now and then, and a long pause every so often, so that
// seams fall inside words, between words and in pauses.
struct Script {
  std::vector<tiny::SpokenToken> spoken;
  std::vector<int> tokens;
};

Script script(std::int64_t totalFrames) {
  const std::vector<int> continuations{tiny::token("s"), tiny::token("ing")};
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  };
  Script s;
  std::int64_t frame = 5;
  while (frame < totalFrames - 40) {
    int token = 31 + static_cast<int>(next(69));
    if (!s.tokens.empty() && s.tokens.back() == token) continue;
    const int frames = 2 + static_cast<int>(next(3));
    s.spoken.push_back({token, frame, frames});
    s.tokens.push_back(token);
    frame += frames;
    if (next(6) == 0) {  // a continuation right after its word
      const int piece = continuations[next(2)];
      s.spoken.push_back({piece, frame, 2});
      s.tokens.push_back(piece);
      frame += 2;
    }
    frame += 1 + static_cast<int>(next(3));
    if (next(25) == 0) frame += 20 + static_cast<int>(next(40));
  }
  return s;
}

// Remembers the longest read, to show that no step holds more than about a window of audio.
class CountingSource : public AudioSampleSource {
 public:
  explicit CountingSource(const std::vector<float>& samples) : inner_(samples) {}
  std::int64_t sampleCount() const override { return inner_.sampleCount(); }
  void copySamples(std::span<float> destination, std::int64_t offset,
                   std::int64_t count) const override {
    std::int64_t seen = longest_.load();
    while (count > seen && !longest_.compare_exchange_weak(seen, count)) {
    }
    inner_.copySamples(destination, offset, count);
  }
  std::int64_t longest() const { return longest_.load(); }

 private:
  ArrayAudioSampleSource inner_;
  mutable std::atomic<std::int64_t> longest_{0};
};

ASRResult transcribe(const AsrModels& models, const AudioSampleSource& source, int workers,
                     bool dualDecode = false) {
  ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, workers, true, 480000, std::nullopt,
                   dualDecode);
  AsrManager manager(config, models);
  ChunkProcessor processor(source, source.sampleCount());
  return processor.process(manager, std::chrono::steady_clock::now());
}

ASRResult transcribe(const AsrModels& models, const std::vector<float>& samples, int workers,
                     bool dualDecode = false) {
  return transcribe(models, ArrayAudioSampleSource(samples), workers, dualDecode);
}

std::vector<int> tokenIds(const ASRResult& r) {
  std::vector<int> ids;
  for (const auto& t : *r.tokenTimings) ids.push_back(t.tokenId);
  return ids;
}

TEST(ChunkProcessorLongAudioTest, MinutesOfSpeechWithoutLostOrRepeatedWords) {
  foundation::TemporaryDirectory folder("long-audio-");
  const auto models = tiny::makeParakeetBundle(folder.path() / "bundle");
  const std::int64_t frames = 4 * 60 * 16000 / 1280;  // four minutes
  const auto s = script(frames);
  const auto samples = tiny::speak(s.spoken, static_cast<std::size_t>(frames * 1280));

  const auto single = transcribe(models, samples, 1);
  EXPECT_EQ(tokenIds(single), s.tokens);
  EXPECT_EQ(single.text, tiny::textOf(s.tokens));
  const auto& timings = *single.tokenTimings;
  for (std::size_t i = 1; i < timings.size(); ++i)
    EXPECT_LE(timings[i - 1].startTime, timings[i].startTime) << i;

  const auto pooled = transcribe(models, samples, 4);
  EXPECT_EQ(pooled.text, single.text);
  EXPECT_EQ(pooled.tokenTimings, single.tokenTimings);

  const auto dual = transcribe(models, samples, 4, true);
  EXPECT_EQ(tokenIds(dual), s.tokens);

  // With an encoder ladder the windows may end at pauses where the next one starts.
  tiny::BundleOptions options;
  options.ladderSeconds = {15.0};
  const auto laddered = tiny::makeParakeetBundle(folder.path() / "laddered", options);
  CountingSource source(samples);
  const auto cut = transcribe(laddered, source, 4);
  EXPECT_EQ(tokenIds(cut), s.tokens);
  EXPECT_LE(source.longest(), 256 * 1280);  // a block of frame energies at most
}

}  // namespace
}  // namespace drovan
