// The block products (TeamProduct.h) against a direct double-precision sum, on each kernel the
// processor can run: shapes that leave partial blocks, tiles, panels and chunks of the depth,
// strided operands, a scale and accumulation; and the same bytes on the caller and on teams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "coreml/CpuThreads.h"
#include "mil/TeamProduct.h"

using coreml::mil::ProductForm;
using coreml::mil::ProductOperands;
using coreml::mil::TeamProductUnit;

namespace {

struct BlockCase {
  char ta, tb;
  std::int64_t M, N, K;
  std::int64_t pad;  // extra values after each row of A, B and C
  float alpha;
  bool accumulate;
};

std::vector<float> productValues(std::size_t n, float phase) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(0.73f * static_cast<float>(k) + phase);
  return v;
}

void check(const BlockCase& c) {
  ProductForm f;
  f.ta = c.ta;
  f.tb = c.tb;
  f.M = c.M;
  f.N = c.N;
  f.K = c.K;
  f.lda = (c.ta == 'N' ? c.K : c.M) + c.pad;
  f.ldb = (c.tb == 'N' ? c.N : c.K) + c.pad;
  f.ldc = c.N + c.pad;
  f.alpha = c.alpha;
  f.accumulate = c.accumulate;
  const auto a = productValues(static_cast<std::size_t>((c.ta == 'N' ? c.M : c.K) * f.lda), 0.2f);
  const auto b = productValues(static_cast<std::size_t>((c.tb == 'N' ? c.K : c.N) * f.ldb), 1.3f);
  const auto before = productValues(static_cast<std::size_t>(c.M * f.ldc), 0.9f);
  auto out = before;
  coreml::mil::threadProduct(f, ProductOperands{a.data(), b.data(), out.data()});
  for (std::int64_t i = 0; i < c.M; ++i) {
    for (std::int64_t j = 0; j < c.N; ++j) {
      const std::size_t at = static_cast<std::size_t>(i * f.ldc + j);
      double sum = 0, magnitude = 0;
      for (std::int64_t k = 0; k < c.K; ++k) {
        const double term = static_cast<double>(c.ta == 'N' ? a[i * f.lda + k] : a[k * f.lda + i]) *
                            (c.tb == 'N' ? b[k * f.ldb + j] : b[j * f.ldb + k]);
        sum += term;
        magnitude += std::fabs(term);
      }
      double want = c.alpha * sum;
      magnitude = std::fabs(c.alpha) * magnitude;
      if (c.accumulate) {
        want += before[at];
        magnitude += std::fabs(before[at]);
      }
      // Single-precision sums in any order stay well within 4e-6 of the magnitudes summed.
      ASSERT_NEAR(out[at], want, 4e-6 * (1.0 + magnitude)) << "row " << i << ", column " << j;
    }
    for (std::int64_t j = c.N; j < f.ldc; ++j) {
      const std::size_t at = static_cast<std::size_t>(i * f.ldc + j);
      ASSERT_EQ(out[at], before[at]) << "row " << i << ", padding " << j;
    }
  }
  // The blocks are the same whoever runs them.
  for (int threads : {1, 3, 4}) {
    coreml::setCpuThreadCount(threads);
    auto team = before;
    coreml::mil::teamProducts(f, 1, [&](std::int64_t) {
      return ProductOperands{a.data(), b.data(), team.data()};
    });
    ASSERT_EQ(std::memcmp(team.data(), out.data(), out.size() * sizeof(float)), 0)
        << threads << " threads";
  }
}

}  // namespace

TEST(TeamProductTest, BlocksMatchTheDirectSumOnCallerAndTeams) {
  const BlockCase cases[] = {
      {'N', 'T', 125, 1100, 300, 0, 1.0f, false},  // a layer's rows: partial blocks and chunks
      {'N', 'N', 130, 70, 257, 0, 1.0f, false},    // a pointwise convolution's planes
      {'N', 'N', 40, 1300, 100, 1, 1.0f, false},   // blocks parted over the team
      {'N', 'T', 17, 9, 40, 3, 1.0f, true},        // partial tiles, strided, accumulated
      {'N', 'N', 7, 16, 513, 5, 1.0f, true},       // one whole panel over three chunks
      {'N', 'T', 32, 125, 64, 0, 0.125f, false},   // attention's scaled scores
      {'N', 'N', 40, 33, 31, 2, -0.5f, true},      // scaled and accumulated in place
      {'N', 'T', 1, 1, 1, 0, 1.0f, false},         //
      {'T', 'N', 20, 30, 40, 1, 1.0f, true},       // the library's product alone
      {'N', 'T', 260, 24, 1030, 0, 1.0f, false},   // rows in three blocks, sums squared back
      {'T', 'T', 125, 1024, 20, 0, 1.0f, false},   // a layer's rows in the library's blocks
  };
  const int setting = coreml::cpuThreadCount();
  for (auto unit : {TeamProductUnit::library, TeamProductUnit::avx2, TeamProductUnit::avx512}) {
    coreml::mil::chooseTeamProductUnit(unit);
    for (const auto& c : cases) {
      SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(unit)) + ", " + c.ta + c.tb + " " +
                   std::to_string(c.M) + "×" + std::to_string(c.K) + " · " + std::to_string(c.N));
      check(c);
    }
  }
  coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic);
  coreml::setCpuThreadCount(setting);
}

// The tile kernel sums each value in the same order on 8- and 16-lane vectors, whatever tile
// covers it: the two give the same bits (on a processor without AVX-512 both are the 8-lane
// one), so a prediction's values do not depend on which the processor has.
TEST(TeamProductTest, TileKernelsGiveTheSameBitsOnEveryVectorWidth) {
  const BlockCase cases[] = {
      {'N', 'T', 125, 1024, 520, 0, 1.0f, false},  // a layer: every tile height and strip group
      {'N', 'N', 125, 300, 530, 3, 1.0f, false},   // a pointwise convolution, a partial strip
      {'N', 'N', 37, 72, 300, 1, 1.0f, true},      // two strips in place, one partial, added
      {'N', 'N', 23, 50, 40, 0, 0.25f, true},      // scaled: every strip through the tile copy
      {'N', 'T', 32, 125, 64, 0, 0.125f, false},   // attention's scaled scores
      {'N', 'T', 13, 17, 1, 2, 1.0f, true},        // one term, strided, added
  };
  const int setting = coreml::cpuThreadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.ta) + c.tb + " " + std::to_string(c.M) + "×" +
                 std::to_string(c.K) + " · " + std::to_string(c.N));
    ProductForm f;
    f.ta = c.ta;
    f.tb = c.tb;
    f.M = c.M;
    f.N = c.N;
    f.K = c.K;
    f.lda = c.K + c.pad;
    f.ldb = (c.tb == 'N' ? c.N : c.K) + c.pad;
    f.ldc = c.N + c.pad;
    f.alpha = c.alpha;
    f.accumulate = c.accumulate;
    const auto a = productValues(static_cast<std::size_t>(c.M * f.lda), 0.4f);
    const auto b = productValues(static_cast<std::size_t>((c.tb == 'N' ? c.K : c.N) * f.ldb), 2.1f);
    const auto before = productValues(static_cast<std::size_t>(c.M * f.ldc), 0.6f);
    std::vector<std::vector<float>> results;
    for (auto unit : {TeamProductUnit::avx2, TeamProductUnit::avx512}) {
      coreml::mil::chooseTeamProductUnit(unit);
      auto out = before;
      coreml::mil::threadProduct(f, ProductOperands{a.data(), b.data(), out.data()});
      results.push_back(out);
      coreml::setCpuThreadCount(3);
      out = before;
      coreml::mil::teamProducts(f, 1, [&](std::int64_t) {
        return ProductOperands{a.data(), b.data(), out.data()};
      });
      results.push_back(out);
    }
    for (std::size_t r = 1; r < results.size(); ++r) {
      EXPECT_EQ(std::memcmp(results[r].data(), results[0].data(), before.size() * sizeof(float)), 0)
          << "result " << r << " (8 lanes: 0 caller, 1 team; 16 lanes: 2 caller, 3 team)";
    }
  }
  // A packed weight's panel read in the kernel's layout: whole strips and a partial one, from
  // zero and added to C.
  const std::int64_t rows = 13, columns = 40, depth = 300, strips = 3;
  const auto x = productValues(static_cast<std::size_t>(rows * depth), 0.8f);
  const auto panel = productValues(static_cast<std::size_t>(strips * depth * 16), 1.7f);
  const auto start = productValues(static_cast<std::size_t>(rows * (columns + 1)), 0.5f);
  for (bool accumulate : {false, true}) {
    std::vector<std::vector<float>> results;
    for (auto unit : {TeamProductUnit::avx2, TeamProductUnit::avx512}) {
      coreml::mil::chooseTeamProductUnit(unit);
      auto out = start;
      coreml::mil::panelProduct(coreml::mil::tileKernelLanes(), rows, columns, depth, x.data(),
                                depth, panel.data(), out.data(), columns + 1, accumulate);
      results.push_back(out);
    }
    EXPECT_EQ(std::memcmp(results[1].data(), results[0].data(), start.size() * sizeof(float)), 0)
        << "panel, accumulate " << accumulate;
    for (std::int64_t i = 0; i < rows; ++i) {
      EXPECT_EQ(results[0][i * (columns + 1) + columns], start[i * (columns + 1) + columns]);
    }
  }
  coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic);
  coreml::setCpuThreadCount(setting);
}

// A thread packs the operand its blocks share once for all of them: a batch whose products
// take their shared operand from two places in turn (A's rows of C = A·Bᵀ over several blocks
// of columns, B's columns of C = A·B over several blocks of rows) gives each product the bits
// it has alone.
TEST(TeamProductTest, BlocksThatShareAnOperandGiveEachProductOfABatchItsOwnValues) {
  const BlockCase cases[] = {
      {'N', 'T', 20, 1100, 300, 0, 1.0f, false},  // three blocks of columns per product
      {'N', 'N', 300, 40, 300, 0, 1.0f, false},   // three blocks of rows, one of columns
  };
  const int setting = coreml::cpuThreadCount();
  for (auto unit : {TeamProductUnit::avx2, TeamProductUnit::avx512}) {
    coreml::mil::chooseTeamProductUnit(unit);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(unit)) + " " + c.tb);
      ProductForm f;
      f.tb = c.tb;
      f.M = c.M;
      f.N = c.N;
      f.K = c.K;
      f.lda = c.K;
      f.ldb = c.tb == 'N' ? c.N : c.K;
      f.ldc = c.N;
      const auto size = [](std::int64_t n) { return static_cast<std::size_t>(n); };
      // The operand the blocks share: A for C = A·Bᵀ, B for C = A·B; two of them.
      const bool sharedA = c.tb == 'T';
      const std::int64_t sharedValues = sharedA ? c.M * c.K : c.K * c.N;
      const std::vector<float> shared[] = {productValues(size(sharedValues), 0.3f),
                                           productValues(size(sharedValues), 2.7f)};
      const auto other = productValues(size(sharedA ? c.N * c.K : c.M * c.K), 1.1f);
      const int order[] = {0, 1, 0, 1};
      const auto operands = [&](std::int64_t i, float* out) {
        const float* s = shared[order[i]].data();
        return sharedA ? ProductOperands{s, other.data(), out}
                       : ProductOperands{other.data(), s, out};
      };
      std::vector<float> alone[2];
      for (int k = 0; k < 2; ++k) {
        alone[k].assign(size(c.M * c.N), 0.0f);
        coreml::setCpuThreadCount(1);
        coreml::mil::teamProducts(f, 1, [&](std::int64_t) { return operands(k, alone[k].data()); });
      }
      for (int threads : {1, 3}) {
        coreml::setCpuThreadCount(threads);
        std::vector<float> batch(size(4 * c.M * c.N), 0.0f);
        coreml::mil::teamProducts(
            f, 4, [&](std::int64_t i) { return operands(i, batch.data() + i * c.M * c.N); });
        for (int i = 0; i < 4; ++i) {
          EXPECT_EQ(std::memcmp(batch.data() + i * c.M * c.N, alone[order[i]].data(),
                                alone[0].size() * sizeof(float)),
                    0)
              << threads << " threads, product " << i;
        }
      }
    }
  }
  coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic);
  coreml::setCpuThreadCount(setting);
}

// The library's blocks are fixed by the shape, but narrow enough that a team of eight has a
// block for every member on the encoders' products of about 125 rows; the tile kernel's parts
// likewise.
TEST(TeamProductTest, ProductsOfAFewHundredRowsGiveATeamOfEightWork) {
  struct Case {
    std::int64_t M, N, K;
    std::int64_t least;  // blocks at least
  };
  const Case cases[] = {
      {125, 1024, 1024, 8},  // attention's projections, the second feed-forward product
      {125, 4096, 1024, 8},  // the first feed-forward product
      {125, 1024, 4096, 8},  //
      {250, 1024, 1024, 8},  //
      {125, 128, 1024, 1},   // one block of the narrowest width
  };
  for (auto unit : {TeamProductUnit::library, TeamProductUnit::avx2}) {
    coreml::mil::chooseTeamProductUnit(unit);
    for (const auto& c : cases) {
      ProductForm f;
      f.ta = 'N';
      f.tb = 'T';
      f.M = c.M;
      f.N = c.N;
      f.K = c.K;
      f.lda = c.K;
      f.ldb = c.K;
      f.ldc = c.N;
      const std::int64_t blocks = coreml::mil::teamProductBlocks(f);
      EXPECT_GE(blocks, c.least) << static_cast<int>(unit) << ": " << c.M << "×" << c.N;
      EXPECT_LE(blocks, (c.M + 127) / 128 * ((c.N + 127) / 128)) << static_cast<int>(unit);
    }
  }
  coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic);
}

// A linear layer's weight reordered into strips gives the bits of the blocks that read it where
// it lies, on each vector width, on the caller and on teams: partial strips, depths over one
// part and not a multiple of it, rows over one block.
TEST(TeamProductTest, StripProductsGiveTheBitsOfTheBlocks) {
  struct StripCase {
    std::int64_t M, N, K;
  };
  const StripCase cases[] = {
      {125, 1024, 1024},  // a layer: every tile height and strip group, one part of the depth
      {130, 200, 2100},   // two blocks of rows, a partial strip, three parts, the last short
      {9, 17, 7},         // one partial tile and strip, a depth under one square
      {40, 48, 1025},     // one group of strips, a part of a single value
      {20, 100, 64},      // seven strips: three, then two and two
  };
  const int setting = coreml::cpuThreadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.M) + "×" + std::to_string(c.K) + " · " + std::to_string(c.N));
    const auto a = productValues(static_cast<std::size_t>(c.M * c.K), 0.3f);
    const auto w = productValues(static_cast<std::size_t>(c.N * c.K), 1.1f);
    const auto bias = productValues(static_cast<std::size_t>(c.N), 2.3f);
    const coreml::mil::StripWeights strips(w.data(), c.N, c.K);
    EXPECT_EQ(strips.rows(), c.N);
    EXPECT_EQ(strips.depth(), c.K);
    for (auto unit : {TeamProductUnit::avx2, TeamProductUnit::avx512}) {
      coreml::mil::chooseTeamProductUnit(unit);
      if (!coreml::mil::tileKernelChosen()) continue;  // a processor without AVX2: no strips
      coreml::setCpuThreadCount(1);
      std::vector<float> want(static_cast<std::size_t>(c.M * c.N), -7.0f);
      coreml::mil::teamProduct('N', 'T', c.M, c.N, c.K, a.data(), c.K, w.data(), c.K, false,
                               want.data(), c.N);
      // With a bias, each sum and then its bias.
      auto biased = want;
      for (std::size_t v = 0; v < biased.size(); ++v) biased[v] += bias[v % c.N];
      for (int threads : {1, 3, 8}) {
        coreml::setCpuThreadCount(threads);
        std::vector<float> got(want.size(), 5.0f);
        coreml::mil::stripProduct(strips, coreml::mil::tileKernelLanes(), c.M, a.data(), c.K,
                                  got.data(), c.N);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << "unit " << static_cast<int>(unit) << ", " << threads << " threads";
        coreml::mil::stripProduct(strips, coreml::mil::tileKernelLanes(), c.M, a.data(), c.K,
                                  got.data(), c.N, bias.data());
        EXPECT_EQ(std::memcmp(got.data(), biased.data(), want.size() * sizeof(float)), 0)
            << "with a bias: unit " << static_cast<int>(unit) << ", " << threads << " threads";
      }
    }
  }
  coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic);
  coreml::setCpuThreadCount(setting);
}
