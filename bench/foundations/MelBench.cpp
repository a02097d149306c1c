// Log-mel features of one hour of 16 kHz audio on one thread, with the default front-end
// configuration (512-point DFT, 400-sample window, 160-sample hop, 128 bands). Reports the
// speed as "x_realtime": seconds of audio per second of CPU time.
//
//   build/bench/drovan_mel_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "Shared/Audio/AudioMel.h"

namespace {

constexpr int kRate = 16000;
constexpr double kSeconds = 3600.0;

const std::vector<float>& hourOfAudio() {
  static const std::vector<float> audio = [] {
    std::vector<float> samples(static_cast<std::size_t>(kRate * kSeconds));
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
      samples[i] = 0.4f * std::sin(0.172f * static_cast<float>(i % 100000)) + 0.2f * noise;
    }
    return samples;
  }();
  return audio;
}

// The whole hour in one call.
void BM_MelOneHourWhole(benchmark::State& state) {
  const auto& audio = hourOfAudio();
  drovan::AudioMelSpectrogram mel;
  for (auto _ : state) {
    auto result = mel.computeFlatTransposed(audio, 0.0f);
    benchmark::DoNotOptimize(result.mel.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The hour in 10-second chunks, as streaming and windowed callers feed it.
void BM_MelOneHourChunked(benchmark::State& state) {
  const auto& audio = hourOfAudio();
  drovan::AudioMelSpectrogram mel;
  const std::size_t chunk = 10 * kRate;
  for (auto _ : state) {
    float last = 0.0f;
    for (std::size_t start = 0; start < audio.size(); start += chunk) {
      const std::span<const float> piece(audio.data() + start,
                                         std::min(chunk, audio.size() - start));
      auto result = mel.computeFlat(piece, last);
      benchmark::DoNotOptimize(result.mel.data());
      last = piece.back();
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_MelOneHourWhole)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_MelOneHourChunked)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK_MAIN();
