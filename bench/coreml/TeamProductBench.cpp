// Times the block products (TeamProduct.h) on the speech encoder's shapes, per unit:
//
//   coreml_product_bench THREADS [RUNS]
//
// For each unit the processor can run (the library's product, the tile kernel on 8- and on
// 16-lane vectors, and for the linear layers' shapes that kernel over the weight's strips,
// `strips8` and `strips16`) and each shape, one line: the median wall time of RUNS products in
// ms, its GFLOP/s, and the process's CPU time per product (steadier on a shared machine at 1
// thread).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "coreml/CpuThreads.h"
#include "mil/TeamProduct.h"

using coreml::mil::ProductForm;
using coreml::mil::ProductOperands;
using coreml::mil::TeamProductUnit;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  coreml::setCpuThreadCount(threads);
  struct Shape {
    const char* name;
    char tb;
    std::int64_t M, N, K;
  };
  const Shape shapes[] = {
      {"projection 125x1024x1024", 'T', 125, 1024, 1024},
      {"feed-forward up 125x4096x1024", 'T', 125, 4096, 1024},
      {"feed-forward down 125x1024x4096", 'T', 125, 1024, 4096},
      {"pointwise 1024x125x1024", 'N', 1024, 125, 1024},
  };
  const struct {
    const char* name;
    TeamProductUnit unit;
    bool strips;
  } units[] = {{"library", TeamProductUnit::library, false},
               {"avx2", TeamProductUnit::avx2, false},
               {"avx512", TeamProductUnit::avx512, false},
               {"strips8", TeamProductUnit::avx2, true},
               {"strips16", TeamProductUnit::avx512, true}};
  for (const auto& s : shapes) {
    ProductForm f;
    f.tb = s.tb;
    f.M = s.M;
    f.N = s.N;
    f.K = s.K;
    f.lda = s.K;
    f.ldb = s.tb == 'T' ? s.K : s.N;
    f.ldc = s.N;
    std::vector<float> a(static_cast<std::size_t>(s.M * s.K)),
        b(static_cast<std::size_t>(s.K * s.N));
    std::vector<float> c(static_cast<std::size_t>(s.M * s.N));
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.1f * static_cast<float>(i));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.3f * static_cast<float>(i));
    // A linear layer's weight (C = A·Bᵀ) also as the tile kernel's strips, made at a load.
    std::optional<coreml::mil::StripWeights> strips;
    if (s.tb == 'T') strips.emplace(b.data(), s.N, s.K);
    for (const auto& u : units) {
      coreml::mil::chooseTeamProductUnit(u.unit);
      if (u.strips && (!strips || !coreml::mil::tileKernelChosen())) continue;
      std::vector<double> times;
      const ProductOperands o{a.data(), b.data(), c.data()};
      const auto product = [&] {
        if (u.strips) {
          return coreml::mil::stripProduct(*strips, coreml::mil::tileKernelLanes(), s.M, a.data(),
                                           s.K, c.data(), s.N);
        }
        coreml::mil::teamProducts(f, 1, [&](std::int64_t) { return o; });
      };
      product();
      const double cpu0 = cpuSeconds();
      for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        product();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
      }
      const double cpu = (cpuSeconds() - cpu0) * 1e3 / runs;
      std::sort(times.begin(), times.end());
      const double ms = times[times.size() / 2];
      std::printf("%-32s %-8s threads %d: %8.3f ms %7.1f GFLOP/s, cpu %8.3f ms (%6.1f GFLOP/s)\n",
                  s.name, u.name, threads, ms, 2e-6 * s.M * s.N * s.K / ms, cpu,
                  2e-6 * s.M * s.N * s.K / cpu);
    }
  }
  coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic);
  return 0;
}
