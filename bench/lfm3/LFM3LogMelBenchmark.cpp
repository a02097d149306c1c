// The LFM3 front end's speed as a multiple of real time on one core: one second of 16 kHz
// audio per iteration, offline and streamed in 160-sample pieces. The counter "xRealTime" is
// seconds of audio per second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ASR/LFM3/LFM3AudioLogMel.h"
#include "ASR/LFM3/LFM3AudioMelStream.h"

namespace {

std::vector<float> oneSecond() {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * std::sin(0.17f * static_cast<float>(i)) +
                 0.01f * static_cast<float>((i * 7919) % 101) / 101.0f;
  }
  return samples;
}

void offline(benchmark::State& state) {
  const drovan::LFM3AudioLogMel mel;
  const auto samples = oneSecond();
  for (auto _ : state) benchmark::DoNotOptimize(mel.features(samples));
  state.counters["xRealTime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(offline)->Unit(benchmark::kMicrosecond);

void streamed(benchmark::State& state) {
  const drovan::LFM3AudioLogMel mel;
  const auto samples = oneSecond();
  for (auto _ : state) {
    drovan::LFM3AudioMelStream stream(mel);
    for (std::size_t at = 0; at < samples.size(); at += 160) {
      benchmark::DoNotOptimize(stream.push(std::span(samples).subspan(at, 160), false));
    }
    benchmark::DoNotOptimize(stream.push({}, true));
  }
  state.counters["xRealTime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(streamed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
