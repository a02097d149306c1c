// The staged backbone's own work for one generated token, outside the model predictions: the
// chunk plan, the embedding row copied into "x", both rotary tables (head size 64), the
// full-cache mask over a 4 096-slot span, the sliding-window mask (512 + 1 slots), the
// one-hot write position and the top-k scan of the head's candidates (16 chunks of 64).
// Aim: well under 50 us per token.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ASR/LFM3/LFM3AudioBackboneInputs.h"

namespace {

void decodeStepInputs(benchmark::State& state) {
  constexpr int kHidden = 2048, kHeadDim = 64, kSpan = 4096, kFifo = 512;
  const drovan::LFM3AudioRope full(32, kHeadDim, 1000000.0), sliding(32, kHeadDim, 10000.0);
  const std::vector<std::int64_t> buckets = {512, 128, 16};
  std::vector<std::uint16_t> table(16 * kHidden, 0x3C00), x(kHidden);
  std::vector<std::uint16_t> cosG(kHeadDim), sinG(kHeadDim), cosS(kHeadDim), sinS(kHeadDim);
  std::vector<std::uint16_t> maskG(kSpan), maskS(kFifo + 1), onehot(kSpan);
  std::vector<float> scores(16 * 64);
  std::vector<std::int32_t> indices(16 * 64);
  for (std::size_t i = 0; i < scores.size(); ++i) {
    scores[i] = static_cast<float>((i * 7919) % 1000);
    indices[i] = static_cast<std::int32_t>(i % 64);
  }
  std::int64_t slot = 1000;
  for (auto _ : state) {
    const auto chunks = drovan::planChunks(1, buckets, false, slot);
    std::memcpy(x.data(), table.data() + (slot % 16) * kHidden, kHidden * 2);
    drovan::writeRotaryTables(full, slot, 1, cosG.data(), sinG.data());
    drovan::writeRotaryTables(sliding, slot, 1, cosS.data(), sinS.data());
    drovan::writeFullMask(maskG.data(), 1, kSpan, slot, 10);
    drovan::writeSlidingMask(maskS.data(), 1, kFifo, kFifo, slot, 10);
    std::fill(onehot.begin(), onehot.end(), std::uint16_t{0});
    onehot[static_cast<std::size_t>(slot)] = 0x3C00;
    float best = -1;
    std::int64_t pick = -1;
    for (std::size_t n = 0; n < scores.size(); ++n) {
      if (scores[n] > best) {
        best = scores[n];
        pick = static_cast<std::int64_t>(n / 64) * 8000 + indices[n];
      }
    }
    benchmark::DoNotOptimize(chunks);
    benchmark::DoNotOptimize(pick);
    benchmark::ClobberMemory();
    slot = slot == 4000 ? 1000 : slot + 1;
  }
}
BENCHMARK(decodeStepInputs)->Unit(benchmark::kMicrosecond);

}  // namespace
