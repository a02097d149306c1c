// Nemotron3Diarizer::processComplete over one hour of audio with the offline preset and a
// trivial model (constant outputs), so that what is measured is the diarizer's own work:
// the mel spectrogram of the whole hour, cutting 133 chunks, filling the inputs, reading the
// outputs back, the state updates with their speaker-cache compressions and the output.
// "realtime_x" is the hour divided by the time spent outside the model's predictions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "mlmodel/MilWriter.h"

namespace {

namespace fs = std::filesystem;
using drovan::Nemotron3Config;
constexpr double kSeconds = 3600.0;

// Outputs that change from frame to frame, so that the cache compression has real choices.
std::vector<float> probabilities(std::int64_t frames, std::mt19937& rng) {
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::vector<float> out(static_cast<std::size_t>(frames * 8));
  for (auto& p : out) p = value(rng);
  return out;
}

fs::path writeTrivialModel(const fs::path& folder, const Nemotron3Config& config) {
  using mlmodel::DataType;
  const std::int64_t E = config.chunkEncFrames();
  const std::int64_t P = config.packedFrames();
  std::mt19937 rng(1);
  mlmodel::MilWriter w;
  w.input("chunk", DataType::float32, {1, E * 8, 128});
  w.input("chunk_lengths", DataType::int32, {1});
  w.input("spkcache", DataType::float32, {1, config.spkcacheLen, 512});
  w.input("spkcache_lengths", DataType::int32, {1});
  w.input("fifo", DataType::float32, {1, config.fifoLen, 512});
  w.input("fifo_lengths", DataType::int32, {1});
  w.output("speaker_preds", w.constant(probabilities(P, rng), {1, P, 8}),
           std::vector<std::int64_t>{1, P, 8});
  w.output("speaker_preds_10ms", w.constant(probabilities(P * 8, rng), {1, P * 8, 8}),
           std::vector<std::int64_t>{1, P * 8, 8});
  w.output("chunk_pre_encode_embs",
           w.constant(std::vector<float>(static_cast<std::size_t>(E * 512), 0.5f), {1, E, 512}),
           std::vector<std::int64_t>{1, E, 512});
  const fs::path model = folder / config.modelFileName;
  w.write(model);
  std::vector<float> silence(512, 0.0f);
  std::ofstream(folder / "learnable_sil_emb.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(silence.data()), 2048);
  return folder;
}

void BM_ProcessCompleteOneHour(benchmark::State& st) {
  const auto config = Nemotron3Config::offline();
  const fs::path folder = fs::temp_directory_path() / "nemotron3-complete-benchmark";
  fs::create_directories(folder);
  writeTrivialModel(folder, config);
  drovan::Nemotron3Diarizer diarizer(
      config, drovan::Nemotron3Models::load(config, folder, coreml::MLComputeUnits::cpuOnly));
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> audio(static_cast<std::size_t>(kSeconds * 16000));
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.3f * std::sin(float(i % 16000) * 0.157f) + noise(rng);
  }
  double outside = 0, predict = 0, mel = 0, update = 0, prep = 0, readback = 0;
  for (auto _ : st) {
    const auto result = diarizer.processComplete(audio);
    benchmark::DoNotOptimize(result.probabilities.data());
    const auto& p = diarizer.lastProfile();
    outside = p.totalSeconds - p.predictSeconds;
    predict = p.predictSeconds;
    mel = p.melSeconds;
    update = p.stateUpdateSeconds;
    prep = p.inputPrepSeconds;
    readback = p.readbackSeconds;
    st.SetIterationTime(outside);
    if (p.chunkCount != 133) st.SkipWithError("unexpected chunk count");
  }
  st.counters["realtime_x"] = kSeconds / outside;
  st.counters["outside_s"] = outside;
  st.counters["predict_s"] = predict;
  st.counters["mel_s"] = mel;
  st.counters["update_s"] = update;
  st.counters["input_prep_s"] = prep;
  st.counters["readback_s"] = readback;
  fs::remove_all(folder);
}
BENCHMARK(BM_ProcessCompleteOneHour)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
