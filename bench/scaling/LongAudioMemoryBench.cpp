// Peak memory of whole-recording paths over long audio, with tiny models the program writes
// (the working set is what matters, not the models' arithmetic). Each run processes n and 4n
// minutes of 16 kHz audio and reports the CPU times (all threads), their ratio (linear: about
// 4), the peak memory beyond the caller's samples per hour of audio, and the size of the
// result the call returns per hour (the part of the peak that is the result itself).
//   BM_KeywordSpotter: CtcKeywordSpotter::spotKeywordsWithLogProbs, 1 024 tokens and the blank
//     (the returned T × V log-probabilities are the result).
//   BM_TranscribeLite: NemotronTranscribeLiteManager::transcribe (words are the result; the
//     mel features and encoder states are the working set).
//   BM_Sortformer: OfflineSortformerDiarizer::processComplete with a stand-in whole-file model
//     that passes mel values through (the timeline's predictions are the result).
//
//   build/bench/long_audio_memory_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <vector>

#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "CtcTestModels.h"
#include "Diarizer/Sortformer/OfflineSortformerDiarizer.h"
#include "PeakMemory.h"
#include "SortformerTestModels.h"
#include "asrmodels/TinyTranscribeLiteModels.h"
#include "foundation/TemporaryDirectory.h"

namespace {

using namespace drovan;
namespace fs = std::filesystem;

constexpr int kTokens = 1024;

// Speech-like noise with some loud stretches.
std::vector<float> audio(int minutes) {
  std::vector<float> samples(static_cast<std::size_t>(minutes) * 60 * 16000);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float loud = (i / 16000) % 5 == 0 ? 0.5f : 0.05f;
    samples[i] = loud * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
  }
  return samples;
}

template <class Run>
void scaling(benchmark::State& state, Run run) {
  const int minutes = static_cast<int>(state.range(0));
  double seconds[2] = {0, 0}, growth[2] = {0, 0}, result[2] = {0, 0};
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const auto samples = audio(minutes * (i == 0 ? 1 : 4));
      growth[i] = scaling::peakGrowthMb([&] {
        const double start = scaling::processSeconds();
        result[i] = run(samples);
        seconds[i] = scaling::processSeconds() - start;
      });
    }
  }
  const double hours = 4.0 * minutes / 60.0;
  state.counters["n_min"] = minutes;
  state.counters["time_n_s"] = seconds[0];
  state.counters["time_4n_s"] = seconds[1];
  state.counters["ratio"] = seconds[1] / seconds[0];
  state.counters["peak_MB_per_hour"] = growth[1] / hours;
  state.counters["result_MB_per_hour"] = result[1] / hours;
}

void BM_KeywordSpotter(benchmark::State& state) {
  foundation::TemporaryDirectory folder;
  testing::writeCtcTestBundle(folder.path() / "bundle", {}, kTokens);
  const CtcKeywordSpotter spotter(
      CtcModels::loadDirect(folder.path() / "bundle", CtcModelVariant::ctc110m), kTokens);
  CustomVocabularyContext vocabulary;
  vocabulary.terms.emplace_back("tone", std::nullopt, std::nullopt, std::nullopt,
                                std::vector<int>{1});
  scaling(state, [&](const std::vector<float>& samples) {
    const auto spotted = spotter.spotKeywordsWithLogProbs(samples, vocabulary, -1.0f);
    double bytes = 0;
    for (const auto& row : spotted.logProbs) bytes += static_cast<double>(row.size()) * 4;
    return bytes / 1e6;
  });
}
BENCHMARK(BM_KeywordSpotter)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TranscribeLite(benchmark::State& state) {
  foundation::TemporaryDirectory folder;
  test_support::asrmodels::writeTranscribeLiteBundle(folder.path());
  NemotronTranscribeLiteManager manager(
      NemotronTranscribeLiteModels::load(folder.path(), coreml::MLComputeUnits::cpuOnly));
  scaling(state, [&](const std::vector<float>& samples) {
    const auto result = manager.transcribe(samples);
    double bytes = 0;
    for (const auto& word : result.words) bytes += sizeof(word) + word.text.capacity();
    return bytes / 1e6;
  });
}
BENCHMARK(BM_TranscribeLite)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Sortformer(benchmark::State& state) {
  foundation::TemporaryDirectory folder;
  sortformertest::writeWholeFileEcho(folder.path() / "Echo.mlmodelc");
  OfflineSortformerDiarizer diarizer;
  diarizer.initialize(folder.path() / "Echo.mlmodelc", coreml::MLComputeUnits::cpuOnly);
  scaling(state, [&](const std::vector<float>& samples) {
    const auto timeline = diarizer.processComplete(samples);
    return static_cast<double>(timeline->finalizedPredictions().size()) * 4 / 1e6;
  });
}
BENCHMARK(BM_Sortformer)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
