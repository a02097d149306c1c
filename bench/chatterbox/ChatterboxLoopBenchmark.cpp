// The multilingual Chatterbox loop's own work for a 10-second result (250 speech tokens),
// outside the four models' predictions: the prefill cache copied into the decode state (2 × 30
// layers of 2 097 152 values), 250 steps of guidance, alignment analysis and sampling over
// 8 194 logits, and the flow and vocoder noise (4 320 000 vocoder normals). The counter
// "fraction of audio" is the figure to read (aim: at most 0.05 on one core). The state's
// buffers are touched once before timing; a first touch of fresh pages is the runtime's cost.
//   build/bench/chatterbox_loop_benchmark --benchmark_filter=Loop
// BM_NanoLoop is the same work of the Nano loop for 250 tokens: 2 × 12 layers of 1 179 648
// cache values, 250 samplings of 6 563 logits (temperature 0.8, top-k 1 000, top-p 0.95,
// penalty 1.2), the same noise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TTS/Chatterbox/ChatterboxAlignmentAnalyzer.h"
#include "TTS/Chatterbox/ChatterboxMultiArray.h"
#include "TTS/Chatterbox/ChatterboxNanoSampler.h"
#include "TTS/Chatterbox/ChatterboxNanoSynthesizer.h"
#include "TTS/Chatterbox/ChatterboxRandom.h"
#include "TTS/Chatterbox/ChatterboxSampler.h"
#include "TTS/Chatterbox/ChatterboxSynthesizer.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;

constexpr int kTokens = 250;  // 10 s at 25 tokens per second
constexpr int kVocab = 8194;
constexpr int kCond = 34, kText = 60, kPrompt = 150;
constexpr double kAudioSeconds = kTokens / 25.0;

struct Fixture {
  drovan::ChatterboxGeometry geometry;
  Array keys, values;
  std::shared_ptr<coreml::MLState> state;
  Array logits, align;

  explicit Fixture(MLMultiArrayDataType cacheType, drovan::ChatterboxGeometry g = {},
                   int logitCount = 2 * kVocab)
      : geometry(g) {
    const std::int64_t layer = geometry.kvLayerSize;
    keys = MLMultiArray::make({geometry.layerCount, layer}, cacheType);
    values = MLMultiArray::make({geometry.layerCount, layer}, cacheType);
    std::map<std::string, Array> buffers;
    for (int i = 0; i < geometry.layerCount; ++i) {
      buffers["kv_k_" + std::to_string(i)] =
          MLMultiArray::make({layer}, MLMultiArrayDataType::float16);
      buffers["kv_v_" + std::to_string(i)] =
          MLMultiArray::make({layer}, MLMultiArrayDataType::float16);
    }
    state = std::make_shared<coreml::MLState>(std::move(buffers));
    logits = MLMultiArray::make({1, 1, logitCount}, MLMultiArrayDataType::float16);
    auto* l = static_cast<std::uint16_t*>(logits->dataPointer());
    for (int i = 0; i < logitCount; ++i)
      l[i] = static_cast<std::uint16_t>(0x3C00 + (i * 37) % 1024);
    align = MLMultiArray::make({3, 1, geometry.maxContext}, MLMultiArrayDataType::float16);
    // Fault the cache's and the state's pages in first: on a virtual machine the first touch of 250
    // MB costs seconds, which belongs to the runtime's state allocation, not to the loop.
    for (const auto& [name, buffer] : state->buffers()) {
      std::memset(buffer->dataPointer(), 0, buffer->storageByteLength());
    }
    std::memset(keys->dataPointer(), 0, keys->storageByteLength());
    std::memset(values->dataPointer(), 0, values->storageByteLength());
  }
};

void cacheCopy(const Fixture& f) {
  const drovan::ChatterboxSynthesizer synthesizer(drovan::ChatterboxModels{}, f.geometry);
  synthesizer.loadPrefillCache(*f.state, *f.keys, *f.values);
}

void steps(const Fixture& f, drovan::ChatterboxRandom& generator) {
  const int L = kCond + kText + 2;
  drovan::ChatterboxAlignmentAnalyzer analyzer(kCond, kCond + kText, 6562);
  std::vector<int> history = {6561};
  std::vector<float> guided(kVocab), row;
  for (int k = 0; k < kTokens; ++k) {
    const auto l = drovan::ChatterboxMultiArray::readFloats(*f.logits);
    for (int i = 0; i < kVocab; ++i) guided[i] = l[i] + 0.5f * (l[i] - l[i + kVocab]);
    const auto a = drovan::ChatterboxMultiArray::readFloats(*f.align);
    row.assign(static_cast<std::size_t>(L + k + 1), 0.0f);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = (a[j] + a[j + 1024] + a[j + 2048]) / 3;
    analyzer.step(guided, {row}, history.back());
    history.push_back(drovan::ChatterboxSampler::sampleToken(guided, history, generator, 0.8f, 2.0f,
                                                             0.05f, 1.0f));
  }
}

// The flow's inputs with their noise, then the vocoder's phases and noise, as the loop makes
// them for 150 prompt tokens and 250 speech tokens.
void noise(drovan::ChatterboxRandom& generator) {
  static const auto voice = [] {
    drovan::ChatterboxTables::Voice v;
    v.promptTokens.assign(kPrompt, 7);
    v.promptFeat = {2 * kPrompt, 80, std::vector<float>(2 * kPrompt * 80, 0.5f)};
    v.embedding.assign(192, 0.25f);
    return v;
  }();
  static const std::vector<std::int32_t> speech(kTokens, 11);
  const auto flow = drovan::ChatterboxSynthesizer::flowInputs(voice, speech, 500, 1000, generator);
  const auto vocoder = drovan::ChatterboxSynthesizer::vocoderPhaseAndNoise(1000, generator);
  benchmark::DoNotOptimize(flow.size());
  benchmark::DoNotOptimize(vocoder.second->dataPointer());
}

// Wall time per iteration over the audio's duration.
void report(benchmark::State& state, std::chrono::steady_clock::time_point started) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["fraction of audio"] =
      seconds / static_cast<double>(state.iterations()) / kAudioSeconds;
}

void BM_Loop(benchmark::State& state) {
  Fixture f(MLMultiArrayDataType::float16);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    drovan::ChatterboxRandom generator{42};
    cacheCopy(f);
    steps(f, generator);
    noise(generator);
  }
  report(state, started);
}
BENCHMARK(BM_Loop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheCopy(benchmark::State& state) {
  Fixture f(state.range(0) ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::float16);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) cacheCopy(f);
  report(state, started);
}
BENCHMARK(BM_CacheCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Steps(benchmark::State& state) {
  Fixture f(MLMultiArrayDataType::float16);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    drovan::ChatterboxRandom generator{42};
    steps(f, generator);
  }
  report(state, started);
}
BENCHMARK(BM_Steps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Noise(benchmark::State& state) {
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    drovan::ChatterboxRandom generator{42};
    noise(generator);
  }
  report(state, started);
}
BENCHMARK(BM_Noise)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kNanoVocab = 6563;

void nanoSteps(const Fixture& f, drovan::ChatterboxRandom& generator) {
  std::vector<int> history;
  const int start[] = {6561};
  for (int k = 0; k < kTokens; ++k) {
    auto l = drovan::ChatterboxMultiArray::readFloats(*f.logits);
    const std::span<const int> past = k == 0 ? std::span<const int>(start) : history;
    history.push_back(drovan::ChatterboxNanoSampler::sampleNextToken(
        std::span<float>(l.data(), kNanoVocab), past, 1000, generator, 0.8f, 0.95f, 1.2f));
  }
}

void BM_NanoLoop(benchmark::State& state) {
  Fixture f(
      MLMultiArrayDataType::float16,
      drovan::ChatterboxNanoSynthesizer::geometry(drovan::ChatterboxNanoOutputCapacity::standard),
      kNanoVocab);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    drovan::ChatterboxRandom generator{42};
    const auto& g = f.geometry;
    drovan::ChatterboxMultiArray::copyLayers(*f.keys, *f.state, "kv_k_", g.layerCount,
                                             g.kvLayerSize);
    drovan::ChatterboxMultiArray::copyLayers(*f.values, *f.state, "kv_v_", g.layerCount,
                                             g.kvLayerSize);
    nanoSteps(f, generator);
    noise(generator);
  }
  report(state, started);
}
BENCHMARK(BM_NanoLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NanoSteps(benchmark::State& state) {
  Fixture f(
      MLMultiArrayDataType::float16,
      drovan::ChatterboxNanoSynthesizer::geometry(drovan::ChatterboxNanoOutputCapacity::standard),
      kNanoVocab);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    drovan::ChatterboxRandom generator{42};
    nanoSteps(f, generator);
  }
  report(state, started);
}
BENCHMARK(BM_NanoSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
