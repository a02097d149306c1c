// Keyword spotting cost on given log-probabilities: one 15 s window (188 frames over 1 024
// tokens and the blank) against vocabularies of 100 and 1 000 terms of 2 to 6 tokens. The
// figure that matters is "us_per_term_per_s": microseconds of the thread's CPU time per term
// per second of audio (aim: under 5). Run: build/bench/keyword_spotter_bench
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <random>

#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"

namespace {

constexpr int kFrames = 188;
constexpr int kBlank = 1024;
constexpr double kAudioSeconds = 15.0;

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Speech-like rows: the blank dominates most frames, a random token the others.
drovan::CtcKeywordSpotter::Matrix logProbs(std::mt19937& random) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<int> token(0, kBlank - 1);
  drovan::CtcKeywordSpotter::Matrix raw(kFrames, std::vector<float>(kBlank + 1));
  for (int t = 0; t < kFrames; ++t) {
    for (float& v : raw[t]) v = noise(random);
    raw[t][t % 3 == 0 ? token(random) : kBlank] += 8.0f;
  }
  return drovan::CtcKeywordSpotter::applyLogSoftmax(raw, kBlank, 1.0f, 0.0f);
}

drovan::CustomVocabularyContext vocabulary(std::mt19937& random, int terms) {
  std::uniform_int_distribution<int> token(0, kBlank - 1), length(2, 6);
  drovan::CustomVocabularyContext context;
  for (int i = 0; i < terms; ++i) {
    std::vector<int> ids(length(random));
    for (int& id : ids) id = token(random);
    context.terms.emplace_back("term" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt,
                               ids);
  }
  return context;
}

void BM_SpotKeywordsFromLogProbs(benchmark::State& state) {
  std::mt19937 random(7);
  const auto matrix = logProbs(random);
  const auto terms = vocabulary(random, static_cast<int>(state.range(0)));
  const drovan::CtcKeywordSpotter spotter(drovan::CtcModels{}, kBlank);
  double cpu = 0.0;
  for (auto _ : state) {
    const double start = threadSeconds();
    auto result = spotter.spotKeywordsFromLogProbs(matrix, 0.08, terms, -8.0f);
    cpu += threadSeconds() - start;
    benchmark::DoNotOptimize(result);
  }
  const double perCall = cpu / static_cast<double>(state.iterations());
  state.counters["us_per_term_per_s"] =
      perCall * 1e6 / static_cast<double>(state.range(0)) / kAudioSeconds;
  state.counters["cpu_ms_per_call"] = perCall * 1e3;
}
BENCHMARK(BM_SpotKeywordsFromLogProbs)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
