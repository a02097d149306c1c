// Peak memory of speech synthesis that returns a whole long recording, per hour of output.
// Each run makes n and 4n minutes of speech and reports the CPU times (all threads), their
// ratio (linear: about 4), the peak resident memory during the call beyond what was resident
// before it, per hour of output (the 4n run's peak over the hours it made), and the size of
// the returned result per hour (the part of the peak that is the result itself: the rest is
// copies and working set).
//   BM_LuxTtsContinuation: LuxTtsContinuation::run over text cut into spans, with a stand-in
//     pass giving 467 frames (239 104 samples at 48 kHz) of speech per span, as the model's
//     largest bucket does; the spans' assembly, re-draw analysis and prompt resampling are the
//     library's own.
//   BM_KokoroDetailed / BM_KokoroWav: KokoroAneManager::synthesizeDetailed (samples) and
//     synthesize (WAV bytes) over tiny written models (600 samples per frame, 24 kHz).
//
//   build/bench/long_speech_memory_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "KokoroTestModels.h"
#include "PeakMemory.h"
#include "TTS/Kokoro/KokoroAneManager.h"
#include "TTS/LuxTTS/LuxTtsContinuation.h"
#include "TTS/LuxTTS/LuxTtsTokenizer.h"
#include "foundation/TemporaryDirectory.h"

namespace {

using namespace drovan;

struct Figures {
  double seconds = 0;
  double peakMb = 0;
  double resultMb = 0;
  double hours = 0;  // of output
};
struct Made {
  double resultMb = 0;
  double hours = 0;
};

// Runs `run(minutes)` (which returns the result's size and the hours of speech it holds) at
// about n and 4n minutes.
template <class Run>
void scaling(benchmark::State& state, Run run) {
  const int minutes = static_cast<int>(state.range(0));
  Figures figures[2];
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      auto& f = figures[i];
      f.peakMb = scaling::peakGrowthMb([&] {
        const double start = scaling::processSeconds();
        const Made made = run(minutes * (i == 0 ? 1 : 4));
        f.resultMb = made.resultMb;
        f.hours = made.hours;
        f.seconds = scaling::processSeconds() - start;
      });
    }
  }
  const double hours = figures[1].hours;
  state.counters["n_min"] = figures[0].hours * 60;
  state.counters["4n_min"] = figures[1].hours * 60;
  state.counters["time_n_s"] = figures[0].seconds;
  state.counters["time_4n_s"] = figures[1].seconds;
  state.counters["ratio"] = figures[1].seconds / figures[0].seconds;
  state.counters["peak_MB_per_hour"] = figures[1].peakMb / hours;
  state.counters["result_MB_per_hour"] = figures[1].resultMb / hours;
}

void BM_LuxTtsContinuation(benchmark::State& state) {
  using Ids = LuxTtsContinuation::Ids;
  static const LuxTtsTokenizer tokenizer =
      LuxTtsTokenizer::parse("_\t0\n \t1\n,\t2\n.\t3\na\t4\nb\t5\n");
  constexpr int kFrames = 467;
  constexpr std::size_t kSamples = (kFrames - 1) * 512;
  scaling(state, [&](int minutes) {
    // P = 400 prompt frames over 50 ids: spans of at most 58 ids, each 4.95 s of output.
    const auto spans = static_cast<std::int64_t>(std::ceil(minutes * 60.0 / 4.95));
    LuxTtsContinuation::Request request;
    request.promptAudio.assign(400 * 256 - 128, 0.1f);
    request.promptTokenIds = Ids(50, 5);
    for (std::int64_t i = 0; i < spans * 58; ++i) request.tokenIds.push_back(i % 7 == 6 ? 1 : 4);
    request.seed = 42;
    const auto result =
        LuxTtsContinuation::run(request, tokenizer, [&](const LuxTtsContinuation::PassInput&) {
          LuxTtsSynthesisResult pass;
          pass.samples.resize(kSamples);
          for (std::size_t i = 0; i < kSamples; ++i) {
            pass.samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
          }
          pass.promptFrames = 400;
          pass.generatedFrames = kFrames;
          pass.featuresLength = 400 + kFrames;
          return pass;
        });
    return Made{static_cast<double>(result.samples.size()) * 4 / 1e6,
                static_cast<double>(result.samples.size()) / 48000 / 3600};
  });
}
BENCHMARK(BM_LuxTtsContinuation)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond);

// Japanese takes phoneme symbols as they are written: "aaaaaaaaa. " is 11 phonemes of two
// frames, 13 200 samples (0.55 s) at 24 kHz.
std::unique_ptr<KokoroAneManager> kokoro(const foundation::TemporaryDirectory& folder) {
  kokorotest::writeRepository(folder.path() / "kokoro-82m-coreml" / "ANE-ja", {}, {"jf_alpha"},
                              true);
  KokoroAneManager::Options options;
  options.variant = KokoroAneVariant::japanese;
  options.directory = folder.path();
  options.computeUnits = KokoroAneComputeUnits::cpuOnly();
  options.resources = KokoroAneResources::localFiles();
  auto manager = std::make_unique<KokoroAneManager>(options);
  manager->initialize();
  return manager;
}

std::string kokoroText(int minutes) {
  std::string text;
  for (int i = 0; i < minutes * 60 * 100 / 55; ++i) text += "aaaaaaaaa. ";
  return text;
}

void BM_KokoroDetailed(benchmark::State& state) {
  foundation::TemporaryDirectory folder;
  const auto manager = kokoro(folder);
  scaling(state, [&](int minutes) {
    const auto text = kokoroText(minutes);
    const auto result = manager->synthesizeDetailed(text, std::nullopt, 1.0f);
    return Made{static_cast<double>(result.samples.size()) * 4 / 1e6,
                static_cast<double>(result.samples.size()) / 24000 / 3600};
  });
}
BENCHMARK(BM_KokoroDetailed)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond);

void BM_KokoroWav(benchmark::State& state) {
  foundation::TemporaryDirectory folder;
  const auto manager = kokoro(folder);
  scaling(state, [&](int minutes) {
    const auto text = kokoroText(minutes);
    const auto wav = manager->synthesize(text, std::nullopt, 1.0f);
    return Made{static_cast<double>(wav.size()) / 1e6,
                static_cast<double>(wav.size() - 44) / 2 / 24000 / 3600};
  });
}
BENCHMARK(BM_KokoroWav)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
