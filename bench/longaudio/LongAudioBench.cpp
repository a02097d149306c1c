// Ten minutes of audio through AsrManager's windowed transcription with tiny models.
//
//   build/bench/drovan_long_audio_bench --benchmark_counters_tabular=true
//
// Two bundles: the tiny test bundle as written ("light"), and the same bundle whose
// preprocessor also runs thirty 480×500×500 matrix products per window ("heavy"), so that
// predictions dominate. Every kernel runs on one thread, so the workers are the only
// parallelism. BM_ModelsOnly runs the model passes of the same planned windows one after
// another with nothing else (the best of three); the pipeline's own overhead of a run with w
// workers is its wall time minus that model time divided by w (the ideal parallel model time),
// reported as a fraction of the audio's duration ("overhead"); both take the best of their runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/TDT/TdtDecoderState.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "coreml/CpuThreads.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"

namespace {

using namespace drovan;
namespace tiny = test_support::asrmodels;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

constexpr std::int64_t kSeconds = 600;
constexpr std::int64_t kSamples = kSeconds * 16000;
constexpr int kProducts = 30;

// The tiny preprocessor (per-hop mean and largest magnitude) plus products whose result is
// multiplied by zero, so the output is the light bundle's.
void writeHeavyPreprocessor(const std::filesystem::path& folder) {
  constexpr int hops = tiny::melFrames, hop = 160;
  MilWriter w;
  auto audio = w.input("audio_signal", DataType::float32, {1, tiny::windowSamples});
  auto audioLength = w.input("audio_length", DataType::int32, {1});
  auto f32 = [&](const std::string& op, const mlmodel::Args& args,
                 std::vector<std::int64_t> shape) {
    return w.op(op, args, Out{DataType::float32, std::move(shape)});
  };
  auto padded =
      f32("pad", {{"x", audio}, {"pad", MilWriter::ints({0, hops * hop - tiny::windowSamples})}},
          {1, hops * hop});
  auto grouped =
      f32("reshape", {{"x", padded}, {"shape", MilWriter::ints({1, hops, hop})}}, {1, hops, hop});
  auto magnitude = f32("abs", {{"x", grouped}}, {1, hops, hop});
  auto mean =
      f32("reduce_mean",
          {{"x", magnitude}, {"axes", MilWriter::ints({2})}, {"keep_dims", MilWriter::b(false)}},
          {1, hops});
  auto largest =
      f32("reduce_max",
          {{"x", magnitude}, {"axes", MilWriter::ints({2})}, {"keep_dims", MilWriter::b(false)}},
          {1, hops});
  auto mel = f32("stack", {{"values", MilWriter::list({mean, largest})}, {"axis", MilWriter::i(1)}},
                 {1, 2, hops});

  Var product =
      f32("reshape", {{"x", audio}, {"shape", MilWriter::ints({1, 480, 500})}}, {1, 480, 500});
  auto weights = w.blobConstant(std::vector<float>(500 * 500, 0.001f), {500, 500});
  for (int i = 0; i < kProducts; ++i)
    product = f32("matmul", {{"x", product}, {"y", weights}}, {1, 480, 500});
  auto total =
      f32("reduce_sum",
          {{"x", product}, {"axes", MilWriter::ints({1, 2})}, {"keep_dims", MilWriter::b(true)}},
          {1, 1, 1});
  auto nothing = f32("mul", {{"x", total}, {"y", MilWriter::f(0.0)}}, {1, 1, 1});
  w.output("mel", f32("add", {{"x", mel}, {"y", nothing}}, {1, 2, hops}));
  auto hopsDone = w.op("floor_div", {{"x", audioLength}, {"y", w.constantInts({hop}, {})}},
                       Out{DataType::int32, std::vector<std::int64_t>{1}});
  w.output("mel_length", w.op("add", {{"x", hopsDone}, {"y", w.constantInts({1}, {})}},
                              Out{DataType::int32, std::vector<std::int64_t>{1}}));
  w.write(folder / "Preprocessor.mlmodelc");
}

struct Fixture {
  foundation::TemporaryDirectory folder{"long-audio-bench-"};
  std::map<bool, AsrModels> bundles;
  std::vector<float> samples;

  Fixture() {
    coreml::setCpuThreadCount(1);
    for (bool heavy : {false, true}) {
      const auto path = folder.path() / (heavy ? "heavy" : "light");
      tiny::writeParakeetBundle(path);
      if (heavy) writeHeavyPreprocessor(path);
      bundles.emplace(heavy, AsrModels::loadLocal(path, AsrModelVersion::v3));
    }
    // Words of 2–4 frames with short gaps and a longer pause now and then.
    std::vector<tiny::SpokenToken> spoken;
    std::uint32_t state = 7;
    auto next = [&](std::uint32_t n) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % n;
    };
    std::int64_t frame = 5;
    int previous = 0;
    while (frame < kSamples / 1280 - 40) {
      int token = 31 + static_cast<int>(next(69));
      if (token == previous) continue;
      const int frames = 2 + static_cast<int>(next(3));
      spoken.push_back({token, frame, frames});
      previous = token;
      frame += frames + 1 + static_cast<int>(next(3));
      if (next(25) == 0) frame += 20 + static_cast<int>(next(40));
    }
    samples = tiny::speak(spoken, static_cast<std::size_t>(kSamples));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

ASRConfig configWith(int workers) {
  return ASRConfig(16000, TdtConfig::defaultConfig(), 1024, workers);
}

// The wall time of the model passes of every planned window, one after another.
double modelSeconds(bool heavy) {
  static std::map<bool, double> measured;
  if (auto it = measured.find(heavy); it != measured.end()) return it->second;
  auto& f = fixture();
  AsrManager manager(configWith(1), f.bundles.at(heavy));
  ArrayAudioSampleSource source(f.samples);
  ChunkProcessor processor(source, kSamples);
  const auto geometry = processor.windowGeometry(false, AsrModelVersion::v3);
  const auto windows = processor.planWindows(
      processor.planChunkStarts(geometry.windowSamples, geometry.strideSamples, false, false),
      geometry, processor.trailingSilenceTrimmedEnd(), true, false);
  std::vector<std::vector<float>> audio;
  for (const auto& w : windows) {
    auto a = processor.readSamples(w.readStart(), w.audioEnd - w.readStart());
    a.resize(240000, 0.0f);
    audio.push_back(std::move(a));
  }
  double best = 1e300;
  for (int repeat = 0; repeat < 3; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const auto& w = windows[i];
      const auto n = static_cast<int>(w.audioEnd - w.readStart());
      auto state = TdtDecoderState::make(2);
      std::optional<int> from, override;
      if (w.warmupSamples > 0) {
        from = static_cast<int>(w.start / 1280);
        override = 0;
      }
      benchmark::DoNotOptimize(manager.runInference(
          audio[i], n, (n + 1279) / 1280, {}, state, static_cast<int>(w.contextSamples / 1280),
          w.isLastChunk, static_cast<int>(w.readStart() / 1280), std::nullopt, from, override));
    }
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  measured[heavy] = best;
  return best;
}

void BM_ModelsOnly(benchmark::State& state) {
  const bool heavy = state.range(0) != 0;
  double seconds = 0;
  for (auto _ : state) seconds = modelSeconds(heavy);
  state.counters["model_s"] = seconds;
  state.counters["model_rtf"] = seconds / kSeconds;
}

void BM_TenMinutes(benchmark::State& state) {
  const bool heavy = state.range(0) != 0;
  const int workers = static_cast<int>(state.range(1));
  auto& f = fixture();
  const double models = modelSeconds(heavy);
  AsrManager manager(configWith(workers), f.bundles.at(heavy));
  double wall = 1e300;
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto decoderState = TdtDecoderState::make(2);
    const auto start = std::chrono::steady_clock::now();
    auto result = manager.transcribe(f.samples, decoderState);
    wall = std::min(
        wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["wall_s"] = wall;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["x_realtime"] = kSeconds / wall;
  state.counters["overhead"] = (wall - models / workers) / kSeconds;
}

// Model passes alone on `threads` managers at once: how far the runtime itself scales.
void BM_ParallelPasses(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  auto& f = fixture();
  std::vector<std::unique_ptr<AsrManager>> managers;
  for (int t = 0; t < threads; ++t)
    managers.push_back(std::make_unique<AsrManager>(configWith(1), f.bundles.at(true)));
  std::vector<float> window(f.samples.begin(), f.samples.begin() + 240000);
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int i = 0; i < 8; ++i) {
          auto s = TdtDecoderState::make(2);
          benchmark::DoNotOptimize(
              managers[t]->runInference(window, 240000, 188, {}, s, 0, false, 0));
        }
      });
    for (auto& p : pool) p.join();
  }
  state.counters["passes_per_s"] = benchmark::Counter(8.0 * threads, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ParallelPasses)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ModelsOnly)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TenMinutes)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->ArgNames({"heavy", "workers"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
