// The PocketTTS frame loop's own work per 80 ms frame, outside the three predictions, and the
// per-chunk restore of a 24-layer voice snapshot on the stateful model.
//
// FrameOwnWork runs, per iteration, what the loop does around the flow-LM step, the flow
// decoder and the Mimi decoder of one frame, through the same library calls: the step's cache
// inputs and its outputs taken back (24 split layers, float16 outputs), the end-of-speech
// logit, the transformer row copied by element type, 32 noise values, the latent read back,
// the Mimi decoder's 24 state inputs and outputs, 1920 float16 samples read and the frame
// yielded. The counter "fraction of frame" is that time over 80 ms (aim: under 1 ms, 0.0125).
//
// StateRestore24 writes a 24-layer binary16 snapshot (48 MiB) into the Core ML state, as every
// chunk on the stateful path does; its peer Memcpy48MiB copies the same bytes once, so
// "restore / memcpy" is the ratio to read.
//   build/bench/pockettts_frame_loop_benchmark
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TTS/PocketTTS/PocketTtsAudioFrame.h"
#include "TTS/PocketTTS/PocketTtsGenerationState.h"
#include "TTS/PocketTTS/PocketTtsLayerKeys.h"
#include "TTS/PocketTTS/PocketTtsMimiKeys.h"
#include "TTS/PocketTTS/PocketTtsMimiState.h"
#include "TTS/PocketTTS/PocketTtsStateEngine.h"
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "mlmodel/MilWriter.h"

namespace {

namespace S = drovan::PocketTtsSynthesizer;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;

constexpr int kLayers = 24;
constexpr double kFrameSeconds = 0.080;

Array half(const std::vector<std::int64_t>& shape) {
  auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
  std::memset(array->dataPointer(), 0, array->storageByteLength());
  return array;
}

void BM_FrameOwnWork(benchmark::State& state) {
  const auto keys = drovan::PocketTtsLayerKeys::splitCache(kLayers, true);
  auto cache = S::KVCacheState::makeEmpty(kLayers, true);
  // What the step model returns: new caches and positions, the transformer row and the logit.
  std::map<std::string, Array> stepOutputs;
  for (int i = 0; i < kLayers; ++i) {
    stepOutputs[keys.cacheKeys[i]] = cache.caches[i];
    stepOutputs[(*keys.vCacheKeys)[i]] = (*cache.vCaches)[i];
    stepOutputs[keys.positionKeys[i]] = cache.positions[i];
  }
  stepOutputs[*keys.transformerOut] = half({1, 1, 1024});
  stepOutputs[*keys.eosLogit] = half({1, 1, 1});
  const coreml::MLDictionaryFeatureProvider stepResult(stepOutputs);
  const auto latentOut = half({1, 32});
  // A Mimi decoder's 24 streaming states with small buffers, and its audio output.
  drovan::PocketTtsMimiKeys mimiKeys;
  mimiKeys.audioOutput = "audio";
  S::MimiState mimi;
  std::map<std::string, Array> mimiOutputs{{"audio", half({1, 1, 1920})}};
  for (const auto& name : drovan::PocketTtsMimiKeys::canonicalStateOrder()) {
    mimiKeys.stateMapping.push_back({name, name + "_out"});
    mimi.tensors[name] = half({1, 512, 2});
    mimiOutputs[name + "_out"] = half({1, 512, 2});
  }
  const coreml::MLDictionaryFeatureProvider mimiResult(mimiOutputs);
  const auto bosEmb = S::bosEmbeddingArray(std::vector<float>(32, 0.5f));
  auto sequence = S::nanSequenceArray();
  drovan::SeededRNG rng(1);
  auto [frames, continuation] = S::FrameStream::Stream::makeStream();
  std::int64_t index = 0;

  for (auto _ : state) {
    // Flow-LM step: inputs in, cache and outputs back.
    S::InputMap inputs{{"sequence", sequence}};
    cache.addInputs(inputs, kLayers);
    const coreml::MLDictionaryFeatureProvider stepInput(inputs);
    benchmark::DoNotOptimize(&stepInput);
    const float eos =
        static_cast<float>(stepResult.featureValue(*keys.eosLogit)->multiArrayValue()->number(0));
    cache.update(stepResult, keys, "flowlm_step");
    // Flow decoder.
    const auto transformer = stepResult.featureValue(*keys.transformerOut)->multiArrayValue();
    auto row = S::rowCopy(*transformer, 1024);
    const auto noise = S::flowNoise(rng, 0.7f, 32);
    auto latentInit = MLMultiArray::make({1, 32}, MLMultiArrayDataType::float32);
    std::memcpy(latentInit->dataPointer(), noise.data(), 32 * sizeof(float));
    const coreml::MLDictionaryFeatureProvider flowInput(
        S::InputMap{{"transformer_out", row}, {"latent_init", latentInit}});
    benchmark::DoNotOptimize(&flowInput);
    auto latent = S::floatValues(*latentOut, 32);
    latent[0] += eos;
    // Mimi decoder.
    auto latentArray = MLMultiArray::make({1, 32}, MLMultiArrayDataType::float32);
    std::memcpy(latentArray->dataPointer(), latent.data(), 32 * sizeof(float));
    auto next = mimi;
    S::InputMap mimiInputs{{"latent", latentArray}};
    for (const auto& pair : mimiKeys.stateMapping)
      mimiInputs[pair.input] = next.tensors[pair.input];
    const coreml::MLDictionaryFeatureProvider mimiInput(mimiInputs);
    benchmark::DoNotOptimize(&mimiInput);
    auto samples = S::floatValues(*mimiResult.featureValue("audio")->multiArrayValue(), 1920);
    for (const auto& pair : mimiKeys.stateMapping) {
      next.tensors[pair.input] = mimiResult.featureValue(pair.output)->multiArrayValue();
    }
    mimi = std::move(next);
    continuation.yield(S::AudioFrame{std::move(samples), index++, 0, 1, std::nullopt});
    sequence = S::latentSequenceArray(latent);
    if (index % 256 == 0) {  // the consumer's side is not the loop's work
      state.PauseTiming();
      for (int k = 0; k < 256; ++k) frames.next();
      state.ResumeTiming();
    }
  }
  state.counters["fraction of frame"] = benchmark::Counter(
      kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct StateFixture {
  std::filesystem::path folder;
  std::unique_ptr<drovan::PocketTtsStateEngine> engine;
  drovan::PocketTtsStateEngine::Fp16Snapshot snapshot;

  StateFixture() {
    using mlmodel::DataType;
    folder = foundation::FileManager::makeTemporaryDirectory(
        foundation::FileManager::temporaryDirectory(), "pockettts-bench");
    mlmodel::MilWriter w;
    const std::vector<std::int64_t> buffer{1, 512, 16, 64};
    for (const char* function : {"prefill", "generate"}) {
      w.function(function);
      for (int i = 0; i < kLayers; ++i) {
        w.state("k_cache" + std::to_string(i), DataType::float16, buffer);
        w.state("v_cache" + std::to_string(i), DataType::float16, buffer);
      }
      auto position = w.input("position", DataType::float32, {1});
      w.output("seen", position, std::vector<std::int64_t>{1});
    }
    w.write(folder / "pocket_state.mlmodelc");
    const auto load = [&](const char* function) {
      auto configuration = std::make_shared<coreml::MLModelConfiguration>();
      configuration->functionName = function;
      return coreml::MLModel::load(folder / "pocket_state.mlmodelc", configuration);
    };
    engine = std::make_unique<drovan::PocketTtsStateEngine>(
        drovan::PocketTtsStateModels{load("prefill"), load("generate")}, kLayers);
    snapshot.kBuffers.assign(kLayers, std::vector<std::uint16_t>(524288, 0x3C00));
    snapshot.vBuffers.assign(kLayers, std::vector<std::uint16_t>(524288, 0x3800));
    snapshot.position = 126;
    engine->restore(snapshot);  // the state's pages are touched once before timing
  }
  ~StateFixture() { foundation::FileManager::removeItemIfExists(folder); }
};

void BM_StateRestore24(benchmark::State& state) {
  StateFixture fixture;
  for (auto _ : state) fixture.engine->restore(fixture.snapshot);
  state.counters["MiB"] = 48;
  state.counters["fraction of frame"] = benchmark::Counter(
      kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Memcpy48MiB(benchmark::State& state) {
  std::vector<std::uint16_t> from(48u << 19, 0x3C00), to(48u << 19, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(std::uint16_t));
    benchmark::DoNotOptimize(to.data());
  }
}

}  // namespace

BENCHMARK(BM_FrameOwnWork)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StateRestore24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy48MiB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
