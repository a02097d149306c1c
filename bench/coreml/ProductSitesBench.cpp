// Times the ops that multiply matrices inside themselves (attention, einsum) through MLModel:
//
//   coreml_sites_bench THREADS RUNS
//
// For each program below, written with the test MilWriter and loaded with the rewrites on, it
// prints one line: the program, THREADS and the median of RUNS warm predictions in ms. Teams
// are sized as in programs (settleThreadWaitPolicy: no larger than the cores other processes
// leave free). Run two builds in alternating processes to compare them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "coreml/CpuThreads.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "mlmodel/MilWriter.h"

namespace fs = std::filesystem;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Var;
using Dims = std::vector<std::int64_t>;

namespace {

struct Program {
  const char* name;
  std::map<std::string, Dims> inputs;
  std::function<Var(MilWriter&, std::map<std::string, Var>&)> output;
};

Var attention(MilWriter& w, std::map<std::string, Var>& in) {
  return w.op("scaled_dot_product_attention",
              {{"query", in["q"]}, {"key", in["k"]}, {"value", in["v"]}});
}

// matmul, scale, softmax, matmul: fused into one step at load.
Var stepwiseAttention(MilWriter& w, std::map<std::string, Var>& in) {
  Var s = w.op("matmul", {{"x", in["q"]}, {"y", in["k"]}, {"transpose_y", MilWriter::b(true)}});
  s = w.op("mul", {{"x", s}, {"y", w.constant({0.125f}, {})}});
  s = w.op("softmax", {{"x", s}, {"axis", MilWriter::i(-1)}});
  return w.op("matmul", {{"x", s}, {"y", in["v"]}});
}

std::function<Var(MilWriter&, std::map<std::string, Var>&)> einsum(const char* equation) {
  return [equation](MilWriter& w, std::map<std::string, Var>& in) {
    return w.op("einsum", {{"values", MilWriter::list({in["a"], in["b"]})},
                           {"equation", MilWriter::s(equation)}});
  };
}

const Dims kHeads = {1, 8, 250, 64}, kLong = {1, 1500, 64};

const Program kPrograms[] = {
    {"attention 8 heads x 250 x 64", {{"q", kHeads}, {"k", kHeads}, {"v", kHeads}}, attention},
    {"attention 1 head x 1500 x 64", {{"q", kLong}, {"k", kLong}, {"v", kLong}}, attention},
    {"fused attention 8 heads x 250 x 64",
     {{"q", kHeads}, {"k", kHeads}, {"v", kHeads}},
     stepwiseAttention},
    {"fused attention 1 head x 1500 x 64",
     {{"q", kLong}, {"k", kLong}, {"v", kLong}},
     stepwiseAttention},
    {"einsum ij,jk->ik 250x1024 by 1024x1024",
     {{"a", {250, 1024}}, {"b", {1024, 1024}}},
     einsum("ij,jk->ik")},
    {"einsum bqd,bkd->bqk 8 x 250x64 by 250x64",
     {{"a", {8, 250, 64}}, {"b", {8, 250, 64}}},
     einsum("bqd,bkd->bqk")},
    {"matmul 8 x 250x64 by 64x250",
     {{"a", {8, 250, 64}}, {"b", {8, 64, 250}}},
     [](MilWriter& w, std::map<std::string, Var>& in) {
       return w.op("matmul", {{"x", in["a"]}, {"y", in["b"]}});
     }},
};

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: coreml_sites_bench THREADS RUNS\n");
    return 2;
  }
  // Teams, and the workers' wait, as in the programs that use the runtime.
  coreml::settleThreadWaitPolicy(argv);
  const int threads = std::atoi(argv[1]), runs = std::max(1, std::atoi(argv[2]));
  coreml::setCpuThreadCount(threads);
  const fs::path dir = fs::temp_directory_path() / ("coreml-sites-" + std::to_string(::getpid()));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> values(-1.0f, 1.0f);
  for (const Program& p : kPrograms) {
    MilWriter w;
    std::map<std::string, Var> vars;
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> arrays;
    for (const auto& [name, dims] : p.inputs) {
      vars[name] = w.input(name, DataType::float32, dims);
      auto a = coreml::MLMultiArray::make(dims, coreml::MLMultiArrayDataType::float32);
      std::vector<float> v(static_cast<std::size_t>(a->count()));
      for (float& x : v) x = values(rng);
      a->copyFromFloats(v.data());
      arrays[name] = a;
    }
    w.output("y", p.output(w, vars));
    w.write(dir / "Site.mlmodelc");
    auto model = coreml::MLModel::load(dir / "Site.mlmodelc");
    coreml::MLDictionaryFeatureProvider provider(arrays);
    model->prediction(provider);
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      model->prediction(provider);
      ms.push_back(msSince(t0));
    }
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    std::printf("%-44s %2d threads %9.3f ms\n", p.name, threads, ms[ms.size() / 2]);
    fs::remove_all(dir);
  }
  return 0;
}
