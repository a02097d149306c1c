// Load time of programs whose one value has many readers, against a chain of as many steps:
// both must grow linearly with the number of statements (n and 4n side by side). A program
// returning each reader's result as an output once took time quadratic in their number.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "coreml/MLModel.h"
#include "mlmodel/MilWriter.h"

namespace fs = std::filesystem;
using mlmodel::DataType;
using mlmodel::MilWriter;

namespace {

enum class Shape { readersReturned, chain };

// n statements reading the input, each returned as an output; or n statements in a chain.
fs::path writeModel(Shape shape, int n) {
  const fs::path folder = fs::temp_directory_path() /
                          ("coreml-load-scaling-" + std::to_string(::getpid()) + "-" +
                           std::to_string(static_cast<int>(shape)) + "-" + std::to_string(n)) /
                          "M.mlmodelc";
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, 4});
  auto previous = x;
  for (int k = 0; k < n; ++k) {
    auto y = w.op("add", {{"x", shape == Shape::chain ? previous : x},
                          {"y", MilWriter::f(static_cast<double>(k))}});
    if (shape == Shape::readersReturned) w.output("y" + std::to_string(k), y);
    previous = y;
  }
  if (shape == Shape::chain) w.output("y", previous);
  w.write(folder);
  return folder;
}

void loadBenchmark(benchmark::State& state, Shape shape) {
  const int n = static_cast<int>(state.range(0));
  const fs::path folder = writeModel(shape, n);
  for (auto _ : state) {
    auto model = coreml::MLModel::load(folder);
    benchmark::DoNotOptimize(model);
  }
  state.counters["statements"] = n;
  state.counters["statements_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  std::error_code ec;
  fs::remove_all(folder.parent_path(), ec);
}

void BM_LoadReadersReturned(benchmark::State& state) {
  loadBenchmark(state, Shape::readersReturned);
}
void BM_LoadChain(benchmark::State& state) { loadBenchmark(state, Shape::chain); }

}  // namespace

BENCHMARK(BM_LoadReadersReturned)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadChain)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
