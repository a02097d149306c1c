// The streaming Sortformer diarizer's own work per chunk, outside the model: the log-mel
// frames of 0.48 s of new audio, cutting the chunk, the state update with a full speaker-cache
// compression (the costliest update, which real streams reach every few chunks), and the
// timeline. The "share_percent" counter is the time as a fraction of the chunk's 0.48 s of audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "Diarizer/Sortformer/SortformerStateUpdater.h"
#include "Diarizer/Timeline/DiarizerTimeline.h"
#include "Shared/Audio/AudioMel.h"

namespace {

using drovan::SortformerConfig;
constexpr double kChunkSeconds = 0.48;

std::vector<float> uniform(std::size_t count, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> out(count);
  for (auto& x : out) x = d(rng);
  return out;
}

// A stream's state just before a chunk that makes the cache overflow: 188 cache frames with
// probabilities, a full FIFO.
drovan::SortformerStreamingState fullState(const SortformerConfig& config, std::mt19937& rng) {
  drovan::SortformerStreamingState state(config);
  state.spkcache = uniform(188 * 512, rng, -1, 1);
  state.spkcacheLength = 188;
  state.spkcachePreds = uniform(188 * 4, rng, 0, 1);
  state.fifo = uniform(40 * 512, rng, -1, 1);
  state.fifoLength = 40;
  state.fifoPreds = uniform(40 * 4, rng, 0, 1);
  return state;
}

void BM_ChunkOutsideModel(benchmark::State& st) {
  const auto& config = SortformerConfig::defaultConfig();
  std::mt19937 rng(3);
  drovan::AudioMelSpectrogram mel;
  const drovan::SortformerStateUpdater updater(config);
  drovan::DiarizerTimeline timeline(drovan::DiarizerTimelineConfig::sortformerDefault());
  const auto steady = fullState(config, rng);
  // 0.48 s of new audio behind the 256 + 200 samples a streaming buffer keeps.
  const auto audio = uniform(7680 + 456, rng, -0.3f, 0.3f);
  std::vector<float> features(160 * 128);
  const auto embeddings = uniform(14 * 512, rng, -1, 1);
  const auto preds = uniform((188 + 40 + 14) * 4, rng, 0, 1);
  double total = 0;
  for (auto _ : st) {
    auto state = steady;  // not timed
    const auto start = std::chrono::steady_clock::now();
    auto frames = mel.computeFlatTransposed(
        audio, 0.0f, drovan::AudioMelSpectrogram::PaddingMode::prePadded, 48);
    std::copy(frames.mel.begin(), frames.mel.end(), features.begin() + 112 * 128);
    const std::vector<float> chunk(features.begin() + 48 * 128, features.end());
    auto result = updater.streamingUpdate(state, embeddings, preds, 1, 7);
    auto update = timeline.addPredictions(result.confirmed, result.tentative);
    benchmark::DoNotOptimize(chunk.data());
    benchmark::DoNotOptimize(update);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    st.SetIterationTime(elapsed);
    total += elapsed;
    if (state.spkcacheLength != 188) st.SkipWithError("the cache was not compressed");
  }
  // Percent of the chunk's audio duration.
  st.counters["share_percent"] = 100.0 * total /
                                 double(std::max<benchmark::IterationCount>(st.iterations(), 1)) /
                                 kChunkSeconds;
}
BENCHMARK(BM_ChunkOutsideModel)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The steps one by one, for where the time goes.
void BM_MelOfOneChunk(benchmark::State& st) {
  std::mt19937 rng(3);
  drovan::AudioMelSpectrogram mel;
  const auto audio = uniform(7680 + 456, rng, -0.3f, 0.3f);
  for (auto _ : st) {
    benchmark::DoNotOptimize(mel.computeFlatTransposed(
        audio, 0.0f, drovan::AudioMelSpectrogram::PaddingMode::prePadded, 48));
  }
}
BENCHMARK(BM_MelOfOneChunk)->Unit(benchmark::kMicrosecond);

void BM_CacheCompression(benchmark::State& st) {
  const auto& config = SortformerConfig::defaultConfig();
  std::mt19937 rng(3);
  const drovan::SortformerStateUpdater updater(config);
  auto steady = fullState(config, rng);
  steady.spkcache = uniform(219 * 512, rng, -1, 1);
  steady.spkcacheLength = 219;
  steady.spkcachePreds = uniform(219 * 4, rng, 0, 1);
  for (auto _ : st) {
    auto state = steady;
    const auto start = std::chrono::steady_clock::now();
    updater.compressSpeakerCache(state);
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_CacheCompression)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TimelineChunk(benchmark::State& st) {
  std::mt19937 rng(3);
  drovan::DiarizerTimeline timeline(drovan::DiarizerTimelineConfig::sortformerDefault());
  const auto finalized = uniform(6 * 4, rng, 0, 1);
  const auto tentative = uniform(7 * 4, rng, 0, 1);
  for (auto _ : st) benchmark::DoNotOptimize(timeline.addPredictions(finalized, tentative));
}
BENCHMARK(BM_TimelineChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
