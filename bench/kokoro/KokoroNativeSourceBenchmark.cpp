// The v3 native source for 2,000 acoustic frames (4,000 F0 values, 1,200,000 samples, 50 s of
// audio): harmonicSource then harmonicFeatures, as multiples of real time. Run on one core:
//   taskset -c 2 build/bin/kokoro_native_source_benchmark
#include <benchmark/benchmark.h>

#include <random>

#include "TTS/Kokoro/KokoroAneV3NativeSource.h"

namespace {

drovan::KokoroAneV3NativeSource source() {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  drovan::KokoroAneV3NativeSource s;
  s.parameters.linearWeights.resize(9);
  s.parameters.realBasis.resize(220);
  s.parameters.imagBasis.resize(220);
  for (auto* values :
       {&s.parameters.linearWeights, &s.parameters.realBasis, &s.parameters.imagBasis}) {
    for (auto& v : *values) v = unit(random);
  }
  s.parameters.linearBias = 0.1f;
  return s;
}

void BM_HarmonicSourceAndFeatures(benchmark::State& state) {
  const auto native = source();
  std::mt19937 random(5);
  std::uniform_real_distribution<float> pitch(80.0f, 320.0f);
  std::vector<float> f0(4000);
  for (std::size_t u = 0; u < f0.size(); ++u) f0[u] = u % 23 == 0 ? 0.0f : pitch(random);
  const double audioSeconds = 4000.0 * 300.0 / 24000.0;
  for (auto _ : state) {
    auto features = native.harmonicFeatures(native.harmonicSource(f0));
    benchmark::DoNotOptimize(features);
  }
  state.counters["times_real_time"] = benchmark::Counter(
      audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HarmonicSourceAndFeatures)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
