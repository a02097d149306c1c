// Mandarin G2P over long text: "你好，世界。" repeated (a punctuation mark every three
// characters) or joined by ASCII separators, at n and 4n repeats. Reports the times, their
// ratio (linear: about 4) and the peak memory beyond the input per MB of text.
//
//   build/bench/mandarin_g2p_scaling_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>

#include "PeakMemory.h"
#include "TTS/Mandarin/MandarinG2P.h"

namespace {

using namespace drovan;

MandarinG2P g2p() {
  MandarinPinyinDict::Singles singles = {
      {U'你', {"nǐ"}}, {U'好', {"hǎo"}}, {U'世', {"shì"}}, {U'界', {"jiè"}}};
  MandarinPinyinDict::Phrases phrases = {{"你好", {"nǐ", "hǎo"}}};
  return MandarinG2P(MandarinPinyinDict(phrases, std::move(singles)), std::nullopt, nullptr);
}

void scaling(benchmark::State& state, const std::string& unit) {
  const MandarinG2P converter = g2p();
  const int repeats = static_cast<int>(state.range(0));
  double seconds[2] = {0, 0}, growth[2] = {0, 0}, megabytes[2] = {0, 0};
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      std::string text;
      for (int k = 0; k < repeats * (i == 0 ? 1 : 4); ++k) text += unit;
      megabytes[i] = static_cast<double>(text.size()) / 1e6;
      growth[i] = scaling::peakGrowthMb([&] {
        const double start = scaling::threadSeconds();
        auto result = converter.phonemizeImpl(text);
        seconds[i] = scaling::threadSeconds() - start;
        benchmark::DoNotOptimize(result);
      });
    }
  }
  state.counters["n_MB"] = megabytes[0];
  state.counters["time_n_s"] = seconds[0];
  state.counters["time_4n_s"] = seconds[1];
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["peak_MB_per_MB"] = growth[1] / megabytes[1];
}

void BM_Commas(benchmark::State& state) { scaling(state, "你好，世界。"); }
BENCHMARK(BM_Commas)->Arg(16000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AsciiSeparators(benchmark::State& state) { scaling(state, "你好, 世界. "); }
BENCHMARK(BM_AsciiSeparators)->Arg(16000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
