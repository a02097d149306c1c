// The compact PocketTTS engine's own work per 80 ms frame, outside its prediction, and the
// per-chunk restore of a 24-layer voice snapshot into the compact model's state.
//
// SmallEngineStep runs PocketTtsSmallEngine::step on a fused pack whose "generate_decode"
// does next to nothing (latent = sequence + noise, a constant 1920-sample frame, four
// convolution tensors of [1, 512, 2] passed through), plus the session's noise draw and the
// frame's yield. Its peer SmallPredictionOnly makes the same prediction with inputs built
// once, so "step − prediction" is the engine's and session's own work; the counter
// "fraction of frame" is a time over 80 ms (aim: under 1 ms, 0.0125).
//
// SmallRestore24 writes a 24-layer binary16 snapshot of 512 × 16 × 64 values per buffer
// (48 MiB) into the state, as every chunk does; its peer Memcpy48MiBSmall copies the same
// bytes once.
//   build/bench/pockettts_small_frame_loop_benchmark
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TTS/PocketTTS/PocketTtsAudioFrame.h"
#include "TTS/PocketTTS/PocketTtsGenerationState.h"
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallEngine.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"
#include "foundation/FileManager.h"
#include "mlmodel/MilWriter.h"

namespace {

namespace S = drovan::PocketTtsSynthesizer;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using mlmodel::DataType;
using Shape = std::vector<std::int64_t>;

// Times four loops: a full engine step, the bare prediction under it, a snapshot restore and a
// plain memory copy. Pack writes a tiny program to a temporary folder, loads it and pairs it with
// constants of the same shapes; the step and prediction loops use one layer, the restore 24. In
// the step loop each returned latent is the next step's input, and the frames go into a stream
// that is drained off the clock. A size changed in the constants has to change in the written
// program too.
constexpr double kFrameSeconds = 0.080;
constexpr std::int64_t kLatent = 32;
constexpr std::int64_t kFrame = 1920;
const char* const kConvNames[] = {"conv0", "conv1", "conv2", "conv3"};

// These numbers repeat the shapes Pack writes: 512 cache positions, 16 heads of 64 (16 × 64 =
// 1024, the dModel), latents of 32 and frames of 1920 samples. Only the layer count varies between
// benchmarks.
drovan::PocketTtsSmallConstants constants(int layers) {
  drovan::PocketTtsSmallArch arch;
  arch.dModel = 1024;
  arch.numLayers = layers;
  arch.numKvHeads = 16;
  arch.headDim = 64;
  arch.ldim = kLatent;
  arch.frameSize = kFrame;
  arch.textVocab = 1;
  drovan::PocketTtsSmallStateInfo state;
  state.functions = {"prefill", "generate_decode"};
  state.kvCacheLen = 512;
  state.condPrefillTMax = 1;
  state.mimiCapacity = 8;
  state.mimiTokensPerFrame = 1;
  state.mimiPhases = 16;
  for (const char* name : kConvNames) state.mimiConvIO[name] = {1, 512, 2};
  // Read from the source tree at run time, so the benchmark needs that tree in place as well as
  // its binary.
  const auto tokenizer = foundation::FileManager::readFile(
      std::filesystem::path(DROVAN_SOURCE_DIR) / "tests/fixtures/tts/tiny-unigram.model");
  return drovan::PocketTtsSmallConstants{arch, state, std::vector<float>(kLatent, 0.5f),
                                         std::vector<float>(1024, 0.0f),
                                         drovan::SentencePieceTokenizer(tokenizer)};
}

// Owns its temporary folder from construction to destruction. The benchmarks declare it before the
// engine, so the engine is destroyed first.
struct Pack {
  std::filesystem::path folder = foundation::FileManager::makeTemporaryDirectory(
      foundation::FileManager::temporaryDirectory(), "pockettts-small-bench");
  std::shared_ptr<const drovan::PocketTtsSmallConstants> constants;
  drovan::PocketTtsSmallModels models;

  explicit Pack(int layers) {
    mlmodel::MilWriter w;
    const Shape buffer{1, 512, 16, 64};
    for (const char* function : {"prefill", "generate_decode"}) {
      w.function(function);
      // Each buffer holds 512 × 16 × 64 = 524288 values, 1 MiB at two bytes each; a key and a
      // value buffer for 24 layers make 48 MiB.
      for (int i = 0; i < layers; ++i) {
        w.state("k_cache" + std::to_string(i), DataType::float16, buffer);
        w.state("v_cache" + std::to_string(i), DataType::float16, buffer);
      }
      w.state("mimi", DataType::float16, {1, 4});
      auto position = w.input("position", DataType::float32, {1});
      // prefill needs an output but no work, so it echoes its position, and the continue keeps the
      // frame inputs and outputs out of it.
      if (std::string(function) == "prefill") {
        w.output("seen", position, Shape{1});
        continue;
      }
      auto sequence = w.input("sequence", DataType::float32, {1, 1, kLatent});
      auto noise = w.input("latent_init", DataType::float32, {1, kLatent});
      // No operation reads phase; it is declared so that the function takes the input.
      w.input("phase", DataType::float32, {1, 16});
      // The sequence arrives as [1, 1, 32] and the noise as [1, 32]. Dropping the extra axis first
      // makes the sum [1, 32], the declared shape of latent_final.
      auto flat =
          w.op("reshape", {{"x", sequence}, {"shape", mlmodel::MilWriter::ints({1, kLatent})}},
               mlmodel::Out{DataType::float32, Shape{1, kLatent}});
      w.output("latent_final", w.op("add", {{"x", flat}, {"y", noise}}), Shape{1, kLatent});
      w.output("is_eos", position, Shape{1});
      w.output("audio",
               w.constant(std::vector<float>(kFrame, 0.25f), {1, 1, kFrame}, DataType::float16),
               Shape{1, 1, kFrame});
      for (const char* name : kConvNames) {
        auto conv = w.input(name, DataType::float32, {1, 512, 2});
        w.output(std::string(name) + "_out", conv, Shape{1, 512, 2});
      }
    }
    w.write(folder / "pocket_state.mlmodelc");
    // The leading :: is needed: inside Pack the plain name means the member, which hides the
    // function.
    constants = std::make_shared<const drovan::PocketTtsSmallConstants>(::constants(layers));
    models = drovan::PocketTtsSmallModels::load(folder, coreml::MLComputeUnits::all,
                                                drovan::PocketTtsSmallMimiPrecision::fp16Fused);
  }
  ~Pack() { foundation::FileManager::removeItemIfExists(folder); }
};

void BM_SmallEngineStep(benchmark::State& state) {
  Pack pack(1);
  drovan::PocketTtsSmallEngine engine(pack.models, pack.constants);
  drovan::SeededRNG rng(1);
  auto [frames, continuation] = S::FrameStream::Stream::makeStream();
  std::vector<float> latent(kLatent, 0.5f);
  std::int64_t index = 0;
  for (auto _ : state) {
    // The buffers have 512 positions, so the cache is reset before they run out. The reset is not
    // part of a frame's work and is kept off the clock.
    if (engine.position() >= 511) {
      state.PauseTiming();
      engine.resetKVCache();
      state.ResumeTiming();
    }
    const auto noise = S::flowNoise(rng, 0.7f, static_cast<int>(kLatent));
    auto step = engine.step(latent, noise);
    // The index goes up with each yield, so below it equals the number of frames yielded so far.
    continuation.yield(S::AudioFrame{std::move(step.audio), index++, 0, 1, 0});
    latent = std::move(step.latent);
    if (index % 256 == 0) {  // the consumer's side is not the loop's work
      state.PauseTiming();
      // Takes exactly the 256 frames yielded since the last drain, so the queue never holds more
      // than that and memory stays level however many iterations run.
      for (int k = 0; k < 256; ++k) frames.next();
      state.ResumeTiming();
    }
  }
  // The two flags together give time / (iterations × 0.080), the share of a frame one iteration
  // takes: 400 µs a step gives 0.0004 / 0.080 = 0.005. Without kInvert it would be the reverse,
  // frames' worth of audio per unit of time.
  state.counters["fraction of frame"] = benchmark::Counter(
      kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SmallPredictionOnly(benchmark::State& state) {
  Pack pack(1);
  auto modelState = pack.models.generateDecode->makeState();
  std::map<std::string, std::shared_ptr<MLMultiArray>> inputs{
      {"sequence", MLMultiArray::make({1, 1, kLatent}, MLMultiArrayDataType::float32)},
      {"latent_init", MLMultiArray::make({1, kLatent}, MLMultiArrayDataType::float32)},
      {"position", MLMultiArray::make({1}, MLMultiArrayDataType::float32)},
      {"phase", MLMultiArray::make({1, 16}, MLMultiArrayDataType::float32)}};
  // With these four the map has all eight inputs that generate_decode declares.
  for (const char* name : kConvNames) {
    inputs[name] = MLMultiArray::make({1, 512, 2}, MLMultiArrayDataType::float32);
  }
  const coreml::MLDictionaryFeatureProvider provider(inputs);
  for (auto _ : state) {
    auto outputs = pack.models.generateDecode->prediction(provider, *modelState);
    benchmark::DoNotOptimize(outputs.get());
  }
  state.counters["fraction of frame"] = benchmark::Counter(
      kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SmallRestore24(benchmark::State& state) {
  Pack pack(24);
  drovan::PocketTtsSmallEngine engine(pack.models, pack.constants);
  drovan::PocketTtsStateEngine::Fp16Snapshot snapshot;
  // One vector per layer, each the full 512 × 16 × 64 values whatever the position below says.
  snapshot.kBuffers.assign(24, std::vector<std::uint16_t>(524288, 0x3C00));
  snapshot.vBuffers.assign(24, std::vector<std::uint16_t>(524288, 0x3800));
  snapshot.position = 126;
  engine.restoreKVCache(snapshot);  // the state's pages are touched once before timing
  for (auto _ : state) engine.restoreKVCache(snapshot);
  state.counters["MiB"] = 48;
  state.counters["fraction of frame"] = benchmark::Counter(
      kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Memcpy48MiBSmall(benchmark::State& state) {
  // 48 × 2^19 values of two bytes are 48 MiB. Filling both vectors here also touches their pages
  // before timing, as the first restore does for its peer.
  std::vector<std::uint16_t> from(48u << 19, 0x3C00), to(48u << 19, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(std::uint16_t));
    benchmark::DoNotOptimize(to.data());
  }
}

}  // namespace

BENCHMARK(BM_SmallEngineStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallPredictionOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallRestore24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy48MiBSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
