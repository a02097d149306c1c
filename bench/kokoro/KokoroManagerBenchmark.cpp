// synthesizeDetailed of a 2,000-word English text with a 100,000-entry lexicon and the tiny
// stage models, reported as the time spent outside model predictions (normalization,
// phonemization, chunking, encoding, copies between stages, joining) per second of audio,
// with the predictions' own time beside it. Run on one core:
//   taskset -c 2 build/bench/kokoro_manager_benchmark
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "KokoroTestModels.h"
#include "TTS/Kokoro/KokoroAneManager.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace {

// The i-th lexicon word: letters only, so its pronunciation is in the test vocabulary.
std::string word(std::size_t i) {
  std::string out;
  do {
    out += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i > 0);
  out += 'o';
  return out;
}

void writeLexicon(const std::filesystem::path& folder, std::size_t entries) {
  std::string json = R"({"caseSensitive": {"A": ["a"]}, "lower": {)";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i > 0) json += ",";
    const auto w = word(i);
    json.append("\"").append(w).append("\": [\"").append(w, 0, 1).append("\", \"");
    json.append(w, 1).append("\"]");
  }
  json += "}}";
  foundation::FileManager::createDirectory(folder);
  foundation::FileManager::writeFile(folder / "us_lexicon_cache.json", json);
}

void BM_SynthesizeDetailed(benchmark::State& state) {
  foundation::TemporaryDirectory dir;
  kokorotest::writeRepository(dir.path() / "kokoro-82m-coreml" / "ANE", {}, {"af_heart"});
  writeLexicon(dir.path() / "kokoro", 100000);
  drovan::KokoroAneManager::Options options;
  options.directory = dir.path();
  options.computeUnits = drovan::KokoroAneComputeUnits::cpuOnly();
  options.resources = drovan::KokoroAneResources::localFiles();
  options.englishFallback = [](const std::string&) { return std::nullopt; };
  drovan::KokoroAneManager manager(std::move(options));
  std::string text;
  for (std::size_t i = 0; i < 2000; ++i) {
    text += word((i * 7919) % 100000);
    text += (i % 12 == 11) ? ". " : (i % 5 == 4 ? ", " : " ");
  }
  manager.synthesizeDetailed(word(1) + " " + word(2) + ".", std::nullopt, 1.0f);
  double outsideMs = 0, modelMs = 0, audioSeconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    auto result = manager.synthesizeDetailed(text, std::nullopt, 1.0f);
    const std::chrono::duration<double, std::milli> wall =
        std::chrono::steady_clock::now() - started;
    outsideMs += wall.count() - result.timings.totalMs();
    modelMs += result.timings.totalMs();
    audioSeconds += result.durationSeconds();
    benchmark::DoNotOptimize(result);
  }
  state.counters["outside_ms_per_audio_s"] = outsideMs / audioSeconds;
  state.counters["model_ms_per_audio_s"] = modelMs / audioSeconds;
  state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SynthesizeDetailed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
