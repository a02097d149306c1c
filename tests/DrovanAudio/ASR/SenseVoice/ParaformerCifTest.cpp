#include <gtest/gtest.h>

#include "ASR/Paraformer/ParaformerCif.h"

using drovan::ParaformerCif;

TEST(ParaformerCifTest, FiresAtTheWorkedFrames) {
  struct Case {
    std::vector<float> weights;
    std::vector<int> fires;
  };
  const Case cases[] = {
      {{0.3f, 0.4f, 0.5f, 0.9f}, {2, 3}},  // acc 1.2 then 1.1; the tail leaves 0.55
      {{0.6f, 0.6f}, {1}},                 // the tail brings 0.2 to 0.65 only
      {{0.6f, 0.0f}, {2}},                 // only the tail reaches 1.05
      {{2.5f}, {0, 1}},                    // one fire per step; the surplus fires at the tail
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < c.weights.size(); ++i)
      rows.push_back({float(i + 1), 10.f * float(i + 1)});
    auto r = ParaformerCif::integrateAndFire(rows, c.weights);
    EXPECT_EQ(r.fireFrames, c.fires);
    EXPECT_EQ(r.embeddings.size(), c.fires.size());
  }
}

TEST(ParaformerCifTest, EmbeddingsWeighTheRowsThatFormThem) {
  const std::vector<std::vector<float>> rows{{1, 0}, {0, 1}, {1, 1}, {2, 2}};
  auto r = ParaformerCif::integrateAndFire(rows, {0.3f, 0.4f, 0.5f, 0.9f});
  ASSERT_EQ(r.embeddings.size(), 2u);
  // 0.3·h0 + 0.4·h1 + 0.3·h2, then 0.2·h2 + 0.8·h3.
  EXPECT_NEAR(r.embeddings[0][0], 0.6f, 1e-6);
  EXPECT_NEAR(r.embeddings[0][1], 0.7f, 1e-6);
  EXPECT_NEAR(r.embeddings[1][0], 1.8f, 1e-6);
  EXPECT_NEAR(r.embeddings[1][1], 1.8f, 1e-6);

  auto tail = ParaformerCif::integrateAndFire({{1, 2}, {5, 5}}, {0.6f, 0.0f});
  ASSERT_EQ(tail.embeddings.size(), 1u);
  EXPECT_NEAR(tail.embeddings[0][0], 0.6f, 1e-6);
  EXPECT_NEAR(tail.embeddings[0][1], 1.2f, 1e-6);
}
