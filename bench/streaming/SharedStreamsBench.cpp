// Several live streams of one Nemotron English model, and what a capture thread waits for:
//
//   build/bench/drovan_streaming_shared_bench --benchmark_counters_tabular=true
//
// The tiny 2240 ms bundle of the tests, with the real caches (24 × 70 × 1024 channel cache) and
// an encoder weight of 16 M floats (64 MB) folded into its output, so a load weighs what a real
// encoder's weights do (the runtime may reduce that constant once, at load: the tiny models'
// predictions stay cheap, and the times mostly show loading and the recognizers' own work).
// Streams/N/shared:1 opens N streams on one load (loadFromShared), shared:0 loads the folder once
// per stream, as every stream did before. Each stream runs on its own thread and gets 22.4 s of
// audio (length:4, 89.6 s) in 160 ms buffers, appended and processed as a capture loop does.
// Counters: the peak resident memory the run added (MB), the same per stream, and the aggregate
// real-time factor (wall time over the audio of all streams, lower is faster).
//
// AppendWhilePredicting: one stream's processing runs on a thread of its own while the capture
// thread appends 160 ms buffers; the latency of each append made while a prediction was running
// (p50, p99, µs), against the latency of a call that takes the recognizer's lock
// (pendingSampleCount) made at the same moments, which is what every append waited for before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "asrmodels/TinyStreamingModels.h"
#include "avf/AVAudioFormat.h"
#include "avf/AVAudioPCMBuffer.h"
#include "coreml/CpuThreads.h"
#include "foundation/TemporaryDirectory.h"

namespace {

using namespace drovan;
namespace tiny = test_support::asrmodels;
using Clock = std::chrono::steady_clock;

constexpr int kBufferSamples = 2560;
constexpr int kBuffersPerStream = 140;  // n: 22.4 s, ten 2240 ms chunks

// The first number of the /proc/self/status line `key` ("VmRSS:", "VmHWM:"), in MB.
double statusMegabytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      double kilobytes = 0;
      status >> kilobytes;
      return kilobytes / 1024.0;
    }
  }
  return 0;
}

// Starts a new peak: the kernel's high-water mark drops to the current resident size.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::unique_ptr<avf::AVAudioPCMBuffer> buffer(int index) {
  auto made = avf::AVAudioPCMBuffer::make(avf::AVAudioFormat(16000, 1), kBufferSamples);
  float* samples = made->floatChannelData()[0];
  for (int i = 0; i < kBufferSamples; ++i) {
    samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(index * kBufferSamples + i));
  }
  made->setFrameLength(kBufferSamples);
  return made;
}

const std::filesystem::path& modelFolder() {
  static foundation::TemporaryDirectory dir;
  static const bool written = [] {
    tiny::NemotronModelOptions options;
    options.encoderWeightFloats = 16 * 1024 * 1024;
    for (int frame = 0; frame < 4096; frame += 4) options.script.first[frame] = frame % 1000;
    tiny::writeNemotronStreamingFolder(dir.path(), options);
    return true;
  }();
  (void)written;
  return dir.path();
}

void BM_Streams(benchmark::State& state) {
  coreml::setCpuThreadCount(1);
  const auto streams = static_cast<int>(state.range(0));
  const bool shared = state.range(1) != 0;
  const int buffers = kBuffersPerStream * static_cast<int>(state.range(2));
  const auto& folder = modelFolder();
  for (auto _ : state) {
    const double before = statusMegabytes("VmRSS:");
    resetPeakResident();
    const auto start = Clock::now();
    std::vector<std::unique_ptr<StreamingNemotronAsrManager>> managers;
    for (int s = 0; s < streams; ++s) {
      managers.push_back(std::make_unique<StreamingNemotronAsrManager>());
      if (shared && s > 0) {
        managers.back()->loadFromShared(managers.front()->models());
      } else {
        managers.back()->loadModels(folder);
      }
    }
    std::vector<std::thread> threads;
    for (auto& manager : managers) {
      threads.emplace_back([&manager, buffers] {
        for (int i = 0; i < buffers; ++i) {
          manager->appendAudio(*buffer(i));
          manager->processBufferedAudio();
        }
        benchmark::DoNotOptimize(manager->finish());
      });
    }
    for (auto& thread : threads) thread.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double added = statusMegabytes("VmHWM:") - before;
    const double audio = streams * buffers * kBufferSamples / 16000.0;
    state.counters["peak_rss_mb"] = added;
    state.counters["rss_mb_per_stream"] = added / streams;
    state.counters["aggregate_rtf"] = wall / audio;
  }
}

// Marks when a stream's encoder prediction runs.
class FlaggingPredictor : public ModelPredictor {
 public:
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLModel& model,
                                                     const coreml::MLFeatureProvider& input,
                                                     std::string_view role) override {
    if (role != "encoder") return ModelPredictor::predict(model, input, role);
    predicting = true;
    auto output = ModelPredictor::predict(model, input, role);
    predicting = false;
    return output;
  }
  std::atomic<bool> predicting{false};
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void BM_AppendWhilePredicting(benchmark::State& state) {
  coreml::setCpuThreadCount(1);
  const auto& folder = modelFolder();
  for (auto _ : state) {
    StreamingNemotronAsrManager manager;
    auto predictor = std::make_shared<FlaggingPredictor>();
    manager.setModelPredictor(predictor);
    manager.loadModels(folder);
    std::atomic<bool> done{false};
    std::thread processing([&] {
      while (!done) manager.processBufferedAudio();
    });
    std::vector<double> appends, lockedCalls;
    const auto micros = [](Clock::time_point since) {
      return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
    };
    for (int i = 0; i < 3000; ++i) {
      const auto next = buffer(i);
      bool during = predictor->predicting;
      auto start = Clock::now();
      manager.appendAudio(*next);
      const double append = micros(start);
      if (during && predictor->predicting) appends.push_back(append);
      during = predictor->predicting;
      start = Clock::now();
      benchmark::DoNotOptimize(manager.pendingSampleCount());
      const double locked = micros(start);
      if (during) lockedCalls.push_back(locked);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    processing.join();
    state.counters["appends"] = static_cast<double>(appends.size());
    state.counters["append_p50_us"] = percentile(appends, 0.5);
    state.counters["append_p99_us"] = percentile(appends, 0.99);
    state.counters["locked_p50_us"] = percentile(lockedCalls, 0.5);
    state.counters["locked_p99_us"] = percentile(lockedCalls, 0.99);
  }
}

}  // namespace

BENCHMARK(BM_Streams)
    ->ArgNames({"streams", "shared", "length"})
    ->Args({1, 1, 1})
    ->Args({8, 1, 1})
    ->Args({8, 0, 1})
    ->Args({8, 1, 4})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_AppendWhilePredicting)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
