// Granite's log-mel front end over one full window (core plus both contexts, 327.68 s of
// audio), its token assembly over the ids of an hour, and SenseVoice's forced alignment over
// a 30 s segment with a 25 000-token vocabulary.
//
//   build/bench/parlune_engines_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "Engines/GraniteCTC.h"
#include "Engines/SenseVoiceAligned.h"
#include "mlmodel/MilWriter.h"

namespace {

namespace fs = std::filesystem;

// A folder with a model of the right inputs that answers one id; only the front end is timed.
const parlune::GraniteCTC& granite() {
  // Built on the first call and shared by later ones: the library may run a benchmark function
  // several times while it settles the iteration count, and the model is then not written again.
  static const parlune::GraniteCTC engine = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("parlune-engines-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    mlmodel::MilWriter w;
    w.input("features", mlmodel::DataType::float16,
            {1, parlune::GraniteCTC::maxRows, parlune::GraniteCTC::rowWidth});
    auto valid = w.input("valid_frames", mlmodel::DataType::int32, {1});
    // Both outputs pass valid_frames through, so the model does no work on the features, which are
    // only declared as an input.
    w.output("frame_ids", w.op("identity", {{"x", valid}}));
    w.output("valid_output_frames", w.op("identity", {{"x", valid}}));
    w.write(dir / "GraniteSpeech.mlmodelc");
    std::ofstream(dir / "tokenizer.json") << R"({"model":{"vocab":{"a":1}}})";
    parlune::GraniteCTC loaded(dir);
    // The folder goes once the engine is constructed. If the constructor throws, this line is not
    // reached and the folder stays.
    fs::remove_all(dir);
    return loaded;
  }();
  return engine;
}

void GraniteLogMelOneWindow(benchmark::State& state) {
  // The core with a context on either side: 327.68 s at 16 kHz is 5 242 880 samples.
  const std::int64_t n = parlune::GraniteCTC::coreSamples + 2 * parlune::GraniteCTC::contextSamples;
  std::vector<float> samples(static_cast<std::size_t>(n));
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::int64_t i = 0; i < n; ++i) {
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / 16000)) +
                 noise(random);
  }
  // Fetched before the loop, so that writing and loading the model is not timed.
  const auto& engine = granite();
  for (auto _ : state) {
    auto features = engine.logMelFeatures(samples);
    benchmark::DoNotOptimize(features.values.data());
  }
  // kIsRate divides by the measured time, so the total must count every iteration. One window of
  // 327.68 s done in 0.5 s shows as 655.36.
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(n) / 16000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(GraniteLogMelOneWindow)->Unit(benchmark::kMillisecond);

void GraniteTokensOfAnHour(benchmark::State& state) {
  std::vector<std::string> vocab(50000);
  for (std::size_t i = 0; i < vocab.size(); ++i) vocab[i] = "\u2581w" + std::to_string(i);
  // Ids 1000 to 1255 become the byte pieces <0x00> to <0xFF>. Each takes six characters and the
  // terminator, which fits the eight of the buffer.
  for (int b = 0; b < 256; ++b) {
    char text[8];
    std::snprintf(text, sizeof text, "<0x%02X>", b);
    vocab[1000 + b] = text;
  }
  std::vector<std::int32_t> ids(45000);  // one hour of 80 ms frames
  std::mt19937 random(2);
  std::uniform_int_distribution<std::int32_t> pick(0, 49999);
  // About two ids in three are 0. Of the some 15 000 drawn from the whole vocabulary, around 77
  // fall on byte pieces.
  for (auto& id : ids) id = random() % 3 == 0 ? pick(random) : 0;
  for (auto _ : state) {
    auto tokens = parlune::GraniteCTC::assembleTokens(ids, vocab);
    benchmark::DoNotOptimize(tokens.data());
  }
}
BENCHMARK(GraniteTokensOfAnHour)->Unit(benchmark::kMillisecond);

void SenseVoiceAlignThirtySeconds(benchmark::State& state) {
  constexpr std::int64_t frames = 500, vocabulary = 25000, tokens = 120;
  std::vector<std::int64_t> greedy(frames, 0), sequence;
  std::vector<float> logProbs(frames * vocabulary, -12.0f);
  for (std::int64_t t = 0; t < frames; ++t) {
    // Tokens sit at frames 1, 5, 9 and so on. The 120th is at frame 477, and the frames after it
    // hold 0.
    const bool token = t % 4 == 1 && static_cast<std::int64_t>(sequence.size()) < tokens;
    // With t below 500 this is t + 1, so the ids run 2, 6, 10 up to 478: no repeats, and none is
    // 0.
    greedy[t] = token ? 1 + t % (vocabulary - 1) : 0;
    if (token) sequence.push_back(greedy[t]);
    // The greedy id is the clear best of its frame, -0.01 against -12 elsewhere, so the table
    // agrees with greedy and sequence.
    logProbs[t * vocabulary + greedy[t]] = -0.01f;
  }
  for (auto _ : state) {
    // The table is 12.5 million floats, 50 MB, and copying it would otherwise count as alignment
    // time.
    state.PauseTiming();
    auto copy = logProbs;  // the search changes its table
    state.ResumeTiming();
    auto runs = parlune::SenseVoiceAligned::align(copy, vocabulary, greedy, sequence);
    benchmark::DoNotOptimize(runs.data());
  }
}
BENCHMARK(SenseVoiceAlignThirtySeconds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
