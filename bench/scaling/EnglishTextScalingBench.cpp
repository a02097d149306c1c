// English text preparation over long text: sentences with numbers, money, dates and
// abbreviations, at n and 4n bytes (256 KB and 1 MB). Reports the times, their ratio
// (linear: about 4) and the peak memory beyond the input per MB of text. BM_WholeText hands
// the whole text to the grammar library in one call, as the preparation did before it went
// sentence by sentence (at a smaller n: it grows much faster than the text).
//
//   build/bench/english_text_scaling_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>

#include "PeakMemory.h"
#include "TTS/Text/EnglishTextNormalizer.h"
#include "nemo_text_processing.h"

namespace {

std::string text(std::size_t bytes) {
  const char* sentences[] = {
      "The company raised $3.5 million last year. ",
      "Dr. Smith met Mr. Jones at 5 p.m. on January 5, 2024 in room 12. ",
      "It weighs 2.5kg and costs 50% more than the 1999 model! ",
      "Why did 23 people call (555) 123-4567 today? ",
      "Apples, pears, etc. are fine, and the 21st guest arrived at 10:30.\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += sentences[i % 5];
  return out;
}

template <class Prepare>
void scaling(benchmark::State& state, Prepare prepare) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024;
  double seconds[2] = {0, 0}, growth[2] = {0, 0}, megabytes[2] = {0, 0};
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const std::string input = text(bytes * (i == 0 ? 1 : 4));
      megabytes[i] = static_cast<double>(input.size()) / 1e6;
      growth[i] = scaling::peakGrowthMb([&] {
        const double start = scaling::threadSeconds();
        auto spoken = prepare(input);
        seconds[i] = scaling::threadSeconds() - start;
        benchmark::DoNotOptimize(spoken);
      });
    }
  }
  state.counters["n_KB"] = static_cast<double>(bytes) / 1024;
  state.counters["time_n_s"] = seconds[0];
  state.counters["time_4n_s"] = seconds[1];
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["peak_MB_per_MB"] = growth[1] / megabytes[1];
}

void BM_PrepareEnglishText(benchmark::State& state) {
  scaling(state, [](const std::string& input) { return drovan::normalizeEnglishText(input); });
}
BENCHMARK(BM_PrepareEnglishText)->Arg(256)->Iterations(1)->Unit(benchmark::kSecond);

void BM_WholeText(benchmark::State& state) {
  scaling(state, [](const std::string& input) {
    char* result = nemo_tn_fst(input.c_str(), "en");
    std::string spoken = result == nullptr ? input : std::string(result);
    nemo_free_string(result);
    return spoken;
  });
}
BENCHMARK(BM_WholeText)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
