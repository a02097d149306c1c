// What a prediction costs beyond its arithmetic: a program with the voice detector's features
// (a 4160-sample input, two states of 128 in and out) whose ops do almost nothing, predicted
// through MLModel with a dictionary provider: input checks, the planned memory, the steps'
// dispatch and the output arrays. Compare with BM_SileroNetworkOneCall of
// vad_segment_benchmark, the same features with the real network's arithmetic.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "coreml/CpuThreads.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "mlmodel/MilWriter.h"

namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;

void BM_PredictionOverhead(benchmark::State& state) {
  coreml::setCpuThreadCount(1);
  const auto folder = std::filesystem::temp_directory_path() / "coreml-overhead.mlmodelc";
  MilWriter w;
  auto audio = w.input("audio_input", DataType::float32, {1, 4160});
  auto h = w.input("hidden_state", DataType::float32, {1, 128});
  auto c = w.input("cell_state", DataType::float32, {1, 128});
  auto level =
      w.op("slice_by_index",
           {{"x", audio}, {"begin", MilWriter::ints({0, 0})}, {"end", MilWriter::ints({1, 1})}});
  w.output("vad_output", w.op("sigmoid", {{"x", level}}));
  w.output("new_hidden_state", w.op("tanh", {{"x", h}}));
  w.output("new_cell_state", w.op("relu", {{"x", c}}));
  w.write(folder);
  auto model = coreml::MLModel::load(folder);
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs = {
      {"audio_input", coreml::MLMultiArray::make({1, 4160}, coreml::MLMultiArrayDataType::float32)},
      {"hidden_state", coreml::MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::float32)},
      {"cell_state", coreml::MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::float32)}};
  for (auto _ : state) {
    coreml::MLDictionaryFeatureProvider provider(inputs);
    auto result = model->prediction(provider);
    benchmark::DoNotOptimize(result.get());
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_PredictionOverhead)->Unit(benchmark::kMicrosecond);

// A step of a decoder loop: two products of a few rows (8 × 512 · 512 × 1024, then back),
// above the line under which a step stays on the caller, predicted again and again on
// `threads` threads. What a prediction that takes a team costs beyond its arithmetic (the team
// woken at each region) shows against one thread.
void BM_TeamStepPrediction(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int saved = coreml::cpuThreadCount();
  coreml::setCpuThreadCount(threads);
  const auto folder = std::filesystem::temp_directory_path() /
                      ("coreml-team-step-" + std::to_string(threads) + ".mlmodelc");
  MilWriter w;
  auto x = w.input("x", DataType::float32, {8, 512});
  auto weights = [&](int rows, int columns, float phase) {
    std::vector<float> v(static_cast<std::size_t>(rows) * columns);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = 0.01f * std::sin(0.37f * k + phase);
    return w.constant(v, {columns, rows});
  };
  auto up = w.op("linear", {{"x", x}, {"weight", weights(512, 1024, 0.1f)}});
  auto down =
      w.op("linear", {{"x", w.op("relu", {{"x", up}})}, {"weight", weights(1024, 512, 0.2f)}});
  w.output("y", down);
  w.write(folder);
  auto model = coreml::MLModel::load(folder);
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs = {
      {"x", coreml::MLMultiArray::make({8, 512}, coreml::MLMultiArrayDataType::float32)}};
  for (auto _ : state) {
    coreml::MLDictionaryFeatureProvider provider(inputs);
    auto result = model->prediction(provider);
    benchmark::DoNotOptimize(result.get());
  }
  std::filesystem::remove_all(folder);
  coreml::setCpuThreadCount(saved);
}

BENCHMARK(BM_TeamStepPrediction)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
