// The codec worker's own work per 25-frame call (two seconds of 24 kHz speech): code table,
// the R x 512 x 1282 and R x 1282 x 1280 products, exp and sine/cosine, overlap-add, with a
// trivial codec model (a 48 x 3072 product) standing in for the network. Beside it, in the
// same run, a bare OpenBLAS sgemm of the same two shapes. The counter "xRealTime" is seconds
// of audio per second of wall time (the model runtime may work on other threads); run on one
// core (OMP_NUM_THREADS=1). Aim: 50x or more.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "ASR/LFM3/LFM3AudioCodecHead.h"
#include "ASR/LFM3/LFM3AudioCodecWorker.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "accelerate/Blas.h"
#include "mlmodel/MilWriter.h"

namespace {

namespace fs = std::filesystem;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;

constexpr double kSecondsPer25Frames = 25.0 * 1920.0 / 24000.0;

// Appended rather than concatenated: g++ 12 warns falsely on the temporary's copy.
std::string functionName(int frames) {
  std::string name = "f";
  name += std::to_string(frames);
  return name;
}

fs::path writeTrivialCodec() {
  const fs::path dir =
      fs::temp_directory_path() / ("lfm3-codec-bench-" + std::to_string(::getpid()));
  MilWriter w;
  const auto f16 = [](std::vector<std::int64_t> shape) { return Out{DataType::float16, shape}; };
  for (const int frames : {1, 25}) {
    const int rows = 6 * frames;
    w.function(functionName(frames));
    auto lat = w.input("lat48", DataType::float16, {frames, 48});
    w.input("mask", DataType::float16, {rows, rows + 29});
    auto conv = w.input("conv", DataType::float16, {1, 4});
    auto k = w.input("k", DataType::float16, {1, 29, 2});
    auto v = w.input("v", DataType::float16, {1, 2});
    w.output("conv_out", w.op("identity", {{"x", conv}}, f16({1, 4})));
    w.output("k_out", w.op("identity", {{"x", k}}, f16({1, 29, 2})));
    w.output("v_out", w.op("identity", {{"x", v}}, f16({1, 2})));
    std::vector<float> spread(48 * 6 * 512);
    for (std::size_t i = 0; i < spread.size(); ++i) spread[i] = 0.01f * static_cast<float>(i % 7);
    auto weights = w.blobConstant(spread, {48, 6 * 512}, DataType::float16);
    auto product = w.op("matmul",
                        {{"x", lat},
                         {"y", weights},
                         {"transpose_x", MilWriter::b(false)},
                         {"transpose_y", MilWriter::b(false)}},
                        f16({frames, 6 * 512}));
    w.output("hidden", w.op("reshape", {{"x", product}, {"shape", MilWriter::ints({rows, 512})}},
                            f16({rows, 512})));
  }
  w.write(dir / "coreml" / "CodecDecoder-fp16.mlmodelc");
  return dir;
}

std::shared_ptr<drovan::LFM3AudioCodecHead> makeHead() {
  auto head = std::make_shared<drovan::LFM3AudioCodecHead>();
  head->linearWeight.resize(1282 * 512);
  for (std::size_t i = 0; i < head->linearWeight.size(); ++i) {
    head->linearWeight[i] = 0.001f * static_cast<float>(static_cast<int>(i % 13) - 6);
  }
  head->linearBias.assign(1282, 0.1f);
  head->window.resize(1280);
  for (std::size_t j = 0; j < 1280; ++j) {
    head->window[j] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / 1280));
  }
  head->basis = drovan::LFM3AudioCodecHead::makeBasis(head->window);
  return head;
}

void codecWorker(benchmark::State& state) {
  const fs::path dir = writeTrivialCodec();
  std::map<int, std::shared_ptr<coreml::MLModel>> functions;
  for (const int frames : {1, 25}) {
    functions[frames] = drovan::LFM3AudioModels::loadModel(
        "CodecDecoder-fp16", dir, functionName(frames), coreml::MLComputeUnits::cpuOnly);
  }
  drovan::LFM3AudioCodecWorker worker(functions, makeHead());
  worker.reset();
  std::vector<drovan::LFM3AudioCodecWorker::Frame> frames(25);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    frames[f].resize(12);
    for (int c = 0; c < 12; ++c)
      frames[f][c] = static_cast<std::int32_t>((f * 131 + c * 977) % 2016);
  }
  for (auto _ : state) benchmark::DoNotOptimize(worker.decode(frames, false));
  state.counters["xRealTime"] = benchmark::Counter(
      kSecondsPer25Frames * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(codecWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void bareSgemm(benchmark::State& state) {
  constexpr int rows = 150;
  std::vector<float> latents(rows * 512, 0.01f), weight(1282 * 512, 0.002f);
  std::vector<float> projected(rows * 1282), basis(1282 * 1280, 0.001f), out(rows * 1280);
  for (auto _ : state) {
    accelerate::sgemm(false, true, rows, 1282, 512, 1.0f, latents.data(), 512, weight.data(), 512,
                      0.0f, projected.data(), 1282);
    accelerate::sgemm(false, false, rows, 1280, 1282, 1.0f, projected.data(), 1282, basis.data(),
                      1280, 0.0f, out.data(), 1280);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["xRealTime"] = benchmark::Counter(
      kSecondsPer25Frames * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(bareSgemm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
