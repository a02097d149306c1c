// The NeuTTS-2E decoding loop's own work, outside the models' predictions, on one core:
//   - per generated token, the logits turned into floats and the top-50 scan over the whole
//     vocabulary with its one draw (aim: under 1 ms per token), for float16 and float32 logits
//     of 220 000 ids (a text vocabulary plus the 65 536 speech tokens);
//   - the prefill cache (2 × 28 layers of 1 048 576 float32 values) converted into the 56
//     float16 state buffers, against a plain copy of the same bytes.
// The counters "ms per token" and "ratio to memcpy" are the figures to read. Buffers are
// touched once before timing: a first touch of fresh pages belongs to their allocation.
//   build/bin/neutts_decode_benchmark
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TTS/NeuTTS/NeuTtsConstants.h"
#include "TTS/NeuTTS/NeuTtsSynthesizer.h"
#include "TTS/Shared/SplitMix64.h"
#include "accelerate/Half.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using drovan::NeuTtsSynthesizer;
using Array = std::shared_ptr<MLMultiArray>;

constexpr std::int64_t kVocab = 220000;
constexpr std::int64_t kEndToken = 151670;
constexpr std::int64_t kLayer = drovan::NeuTtsConstants::kvLayerSize;
constexpr int kLayers = drovan::NeuTtsConstants::layerCount;

// Scores spread over [−8, 8), as a language model's logits roughly are.
Array logits(MLMultiArrayDataType type) {
  auto array = MLMultiArray::make({1, 1, kVocab}, type);
  std::uint64_t state = 42;
  std::vector<float> values(kVocab);
  for (auto& v : values) {
    v = static_cast<float>(
        static_cast<double>(drovan::splitMix64Next(state) >> 11) * 0x1.0p-53 * 16.0 - 8.0);
  }
  if (type == MLMultiArrayDataType::float32) {
    std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(float));
  } else {
    accelerate::convertFloatToHalf(
        values.data(), static_cast<accelerate::Float16Bits*>(array->dataPointer()), values.size());
  }
  return array;
}

void tokenOverhead(benchmark::State& state, MLMultiArrayDataType type) {
  const auto scores = logits(type);
  std::uint64_t rng = 7;
  int step = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto values = NeuTtsSynthesizer::floatValues(*scores);
    const bool endAllowed = ++step > drovan::NeuTtsConstants::minNewTokens;
    benchmark::DoNotOptimize(NeuTtsSynthesizer::sampleTopK(
        values, drovan::NeuTtsConstants::topK,
        endAllowed ? std::nullopt : std::optional<std::int64_t>(kEndToken), rng, 1.0f));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["ms per token"] = seconds * 1000 / static_cast<double>(state.iterations());
}

void BM_TokenOverheadFloat16(benchmark::State& state) {
  tokenOverhead(state, MLMultiArrayDataType::float16);
}
void BM_TokenOverheadFloat32(benchmark::State& state) {
  tokenOverhead(state, MLMultiArrayDataType::float32);
}

struct Cache {
  Array keys = MLMultiArray::make({kLayers, kLayer}, MLMultiArrayDataType::float32);
  Array values = MLMultiArray::make({kLayers, kLayer}, MLMultiArrayDataType::float32);
  std::shared_ptr<coreml::MLState> state;

  Cache() {
    std::map<std::string, Array> buffers;
    for (int i = 0; i < kLayers; ++i) {
      for (const std::string prefix : {"kv_k_", "kv_v_"}) {
        buffers[prefix + std::to_string(i)] =
            MLMultiArray::make({1, 4, 2048, 128}, MLMultiArrayDataType::float16);
      }
    }
    state = std::make_shared<coreml::MLState>(std::move(buffers));
    for (const auto& [name, buffer] : state->buffers()) {
      std::memset(buffer->dataPointer(), 0, buffer->storageByteLength());
    }
    auto* k = static_cast<float*>(keys->dataPointer());
    auto* v = static_cast<float*>(values->dataPointer());
    for (std::int64_t i = 0; i < kLayers * kLayer; ++i) {
      k[i] = static_cast<float>(i % 977) * 0.01f;
      v[i] = static_cast<float>(i % 983) * -0.01f;
    }
  }
};

double seconds(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void BM_CacheCopy(benchmark::State& state) {
  Cache cache;
  // The peer: the same source bytes copied as they are into buffers of the same total size.
  std::vector<char> plain(2 * static_cast<std::size_t>(kLayers * kLayer) * sizeof(float));
  std::memset(plain.data(), 0, plain.size());
  double copySeconds = 0, peerSeconds = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    NeuTtsSynthesizer::copyPrefillCache(*cache.state, *cache.keys, *cache.values);
    copySeconds += seconds(started);
    started = std::chrono::steady_clock::now();
    const std::size_t half = plain.size() / 2;
    std::memcpy(plain.data(), cache.keys->dataPointer(), half);
    std::memcpy(plain.data() + half, cache.values->dataPointer(), half);
    benchmark::DoNotOptimize(plain.data());
    peerSeconds += seconds(started);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["copy ms"] = copySeconds * 1000 / n;
  state.counters["memcpy ms"] = peerSeconds * 1000 / n;
  state.counters["ratio to memcpy"] = copySeconds / peerSeconds;
}

}  // namespace

BENCHMARK(BM_TokenOverheadFloat16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TokenOverheadFloat32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
