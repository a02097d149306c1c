// segmentSpeech over one hour of 16 kHz audio, reported as times real time, with a detector
// the size of the real one (a convolutional front end and an LSTM of 128) and with the real
// network's shapes (eight 576-sample windows per 4160-sample call, the LSTM state carried), and
// one call of the latter alone. The runtime runs with the thread setting and wait policy
// parlune-asr has (its default thread count, the spin set in main), so that the figures are the
// product's:
//   build/bench/vad_segment_benchmark
// `taskset -c 2` in front gives the one-core figures.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "VAD/Silero/VadManager.h"
#include "VadTestModels.h"
#include "coreml/CpuThreads.h"
#include "coreml/MLModel.h"

namespace {

constexpr double kSeconds = 3600.0;

// Alternating bursts of noisy "speech" and near silence, a few seconds each.
std::vector<float> hourOfAudio() {
  std::vector<float> samples(static_cast<std::size_t>(kSeconds * 16000));
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool loud = (i / (16000 * 3)) % 2 == 0;
    samples[i] = noise(rng) * (loud ? 0.2f : 0.002f);
  }
  return samples;
}

using ModelWriter = void (*)(const std::filesystem::path&);

void segmentOneHour(benchmark::State& state, ModelWriter write) {
  const auto folder = std::filesystem::temp_directory_path() / "vad-bench-model.mlmodelc";
  write(folder);
  drovan::VadManager manager(drovan::VadConfig::defaultConfig(), coreml::MLModel::load(folder));
  const auto audio = hourOfAudio();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto found = manager.segmentSpeech(audio);
    segments = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  std::filesystem::remove_all(folder);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["xRealTime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SegmentSpeechOneHour(benchmark::State& state) {
  segmentOneHour(state, vadtest::writeSileroSized);
}
void BM_SegmentSpeechOneHourSileroNetwork(benchmark::State& state) {
  segmentOneHour(state, vadtest::writeSileroNetwork);
}

// One 4160-sample call of the real network's shapes through VadManager: the cost per call
// that the hour above multiplies, with the manager's and the runtime's overhead in it.
void BM_SileroNetworkOneCall(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "vad-bench-call.mlmodelc";
  vadtest::writeSileroNetwork(folder);
  drovan::VadManager manager(drovan::VadConfig::defaultConfig(), coreml::MLModel::load(folder));
  std::vector<float> chunk(drovan::VadManager::chunkSize);
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (auto& x : chunk) x = noise(rng);
  for (auto _ : state) {
    auto results = manager.process(chunk);
    benchmark::DoNotOptimize(results.data());
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_SegmentSpeechOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SegmentSpeechOneHourSileroNetwork)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_SileroNetworkOneCall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  coreml::settleThreadWaitPolicy(argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("cpu_threads", std::to_string(coreml::cpuThreadCount()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
