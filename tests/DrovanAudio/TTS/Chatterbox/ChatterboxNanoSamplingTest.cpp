/*
 * Pins down the Nano token sampler and the token budgets of the two output capacities. Each
 * sampler test goes through one helper that seeds a generator, makes a single call and hands back
 * the token, the filtered logits and the generator's state. The filters are checked by exact
 * logits, the draw by frequencies over many seeds, and the use of randomness by comparing states.
 * The last test is plain arithmetic on capacities and involves no sampling.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "Shared/Catalogue/ChatterboxNanoOutputCapacity.h"
#include "TTS/Chatterbox/ChatterboxNanoSampler.h"

namespace drovan {
namespace chatterbox_nano_sampling_test {

using ChatterboxNanoSampler::sampleNextToken;
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Outcome {
  int token;
  std::vector<float> logits;
  std::uint64_t state;
};

// Takes the logits by value because the sampler filters them in place; the changed copy is
// returned so that tests can see what each filter did.
Outcome sample(std::vector<float> logits, std::vector<int> history, int topK, float temperature,
               float topP, float penalty, std::uint64_t seed = 1) {
  ChatterboxRandom random{seed};
  const int token = sampleNextToken(logits, history, topK, random, temperature, topP, penalty);
  return {token, std::move(logits), random.state};
}

// Softmax turns the logs of probabilities that sum to 1 back into those probabilities, so tests
// can state the expected shares directly.
std::vector<float> logOf(std::initializer_list<float> p) {
  std::vector<float> out;
  for (float v : p) out.push_back(std::log(v));
  return out;
}

TEST(ChatterboxNanoSampler, FiltersInOrder) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::vector<int> history;
    int topK;
    float temperature, topP, penalty;
    std::vector<float> after;
  };
  const float l5 = std::log(0.5f), l3 = std::log(0.3f);
  // Removed ids become minus infinity. Top-p keeps ids by falling weight, including the one that
  // reaches the limit: 0.5 is below 0.7 and 0.5 + 0.3 passes it, so two stay. At top-p 0 the lower
  // id of two equal logits stays. The penalty divides positive logits and multiplies negative
  // ones, once per id however often it occurs: 2.4 / 1.2 = 2.0 and −2.0 × 1.2 = −2.4, where a
  // second round would give −2.88.
  const Case cases[] = {
      {"everything off", {1, 2, 3}, {0, 1}, 0, 1.0f, 1.0f, 1.0f, {1, 2, 3}},
      {"temperature 0 as 1", {1, 2, 3}, {}, 0, 0.0f, 1.0f, 1.0f, {1, 2, 3}},
      {"temperature below 0 as 1", {1, 2, 3}, {}, 0, -2.0f, 1.0f, 1.0f, {1, 2, 3}},
      {"temperature 0.5 doubles", {1, -2, 3}, {}, 0, 0.5f, 1.0f, 1.0f, {2, -4, 6}},
      {"top-k at the count", {1, 2, 3}, {}, 3, 1.0f, 1.0f, 1.0f, {1, 2, 3}},
      {"top-k above the count", {1, 2, 3}, {}, 7, 1.0f, 1.0f, 1.0f, {1, 2, 3}},
      {"top-k 1 keeps ties", {1, 3, 3, 2}, {}, 1, 1.0f, 1.0f, 1.0f, {-kInf, 3, 3, -kInf}},
      {"top-k 2 keeps ties of the 2nd", {4, 3, 3, 2}, {}, 2, 1.0f, 1.0f, 1.0f, {4, 3, 3, -kInf}},
      {"top-p 0.7 keeps two", logOf({0.5f, 0.3f, 0.2f}), {}, 0, 1.0f, 0.7f, 1.0f, {l5, l3, -kInf}},
      {"top-p in weight order",
       logOf({0.2f, 0.5f, 0.3f}),
       {},
       0,
       1.0f,
       0.7f,
       1.0f,
       {-kInf, l5, l3}},
      {"top-p 0 keeps the first", {1, 5, 5}, {}, 0, 1.0f, 0.0f, 1.0f, {-kInf, 5, -kInf}},
      {"penalty once per id",
       {0, 2.4f, -2.0f},
       {1, 1, 2, 2},
       0,
       1.0f,
       1.0f,
       1.2f,
       {0, 2.0f, -2.4f}},
      {"penalty after top-k", {5, 1, 0.5f}, {1, 2}, 1, 1.0f, 1.0f, 0.5f, {5, -kInf, -kInf}},
      {"penalty lowers but keeps", {3, 2.9f, 0}, {0}, 2, 1.0f, 1.0f, 1.5f, {2, 2.9f, -kInf}},
      {"penalty spares infinities",
       {kInf, -kInf, 1},
       {0, 1},
       0,
       1.0f,
       1.0f,
       2.0f,
       {kInf, -kInf, 1}},
      {"history beyond the logits", {1, 2}, {-1, 9, 6561}, 0, 1.0f, 1.0f, 2.0f, {1, 2}},
  };
  for (const auto& c : cases) {
    const auto out = sample(c.logits, c.history, c.topK, c.temperature, c.topP, c.penalty);
    ASSERT_EQ(out.logits.size(), c.after.size()) << c.name;
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_FLOAT_EQ(out.logits[i], c.after[i]) << c.name << " id " << i;
    }
  }
}

TEST(ChatterboxNanoSampler, DrawsOnceFromTheSoftmax) {
  // The plain softmax: frequencies over many seeds follow the probabilities, and each call
  // consumes exactly one uniform.
  std::array<int, 3> counts{};
  const int n = 30000;
  for (int seed = 0; seed < n; ++seed) {
    const auto out = sample(logOf({0.5f, 0.3f, 0.2f}), {}, 0, 1.0f, 1.0f, 1.0f, seed);
    ++counts[static_cast<std::size_t>(out.token)];
    ChatterboxRandom one{static_cast<std::uint64_t>(seed)};
    one.nextUniform();
    ASSERT_EQ(out.state, one.state);
  }
  // Over 30 000 draws a share has a standard deviation of at most about 0.003, so 0.015 allows
  // about five of them. The seeds are fixed, so the counts do not change from run to run.
  EXPECT_NEAR(counts[0] / double(n), 0.5, 0.015);
  EXPECT_NEAR(counts[1] / double(n), 0.3, 0.015);
  EXPECT_NEAR(counts[2] / double(n), 0.2, 0.015);

  // Temperature 0 chooses exactly like temperature 1, seed for seed.
  for (int seed = 0; seed < 200; ++seed) {
    EXPECT_EQ(sample({0.1f, 0.7f, 0.2f, -1}, {1}, 0, 0.0f, 1.0f, 1.2f, seed).token,
              sample({0.1f, 0.7f, 0.2f, -1}, {1}, 0, 1.0f, 1.0f, 1.2f, seed).token);
  }

  // A token the filters removed is never drawn, even with a penalty that would raise it.
  for (int seed = 0; seed < 500; ++seed) {
    // Top-k 2 leaves ids 0 and 1. A penalty of 0.1 would lift id 2 from −3 to −0.3, but its logit
    // is minus infinity by then, and the penalty leaves infinities alone.
    const auto out = sample({2, 1.9f, -3, 0}, {2}, 2, 1.0f, 1.0f, 0.1f, seed);
    EXPECT_TRUE(out.token == 0 || out.token == 1) << seed;
  }
}

TEST(ChatterboxNanoSampler, DegenerateLogits) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    int expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // When nothing can be drawn the answer is id 0, even without logits. A plain softmax would turn
  // plus infinity or NaN into NaN weights, so both need handling of their own.
  const Case cases[] = {
      {"all minus infinity", {-kInf, -kInf, -kInf}, 0},
      {"no logits", {}, 0},
      {"one finite", {-kInf, -kInf, 4}, 2},
      {"NaN never drawn", {nan, -kInf, 1, nan}, 2},
      {"plus infinity wins", {1, kInf, 2}, 1},
  };
  for (const auto& c : cases) {
    // The penalty on id 0 stays on while top-k and top-p vary; all four combinations must give the
    // same token.
    for (int topK : {0, 2}) {
      for (float topP : {1.0f, 0.5f}) {
        const auto out = sample(c.logits, {0}, topK, 0.8f, topP, 1.2f, 5);
        EXPECT_EQ(out.token, c.expected) << c.name << " topK " << topK << " topP " << topP;
        ChatterboxRandom one{5};
        // Even a call with no real choice uses up one uniform, so the generator stays in step
        // whatever the logits were.
        one.nextUniform();
        EXPECT_EQ(out.state, one.state) << c.name;
      }
    }
  }
}

TEST(ChatterboxNanoOutputCapacity, RawValuesAndBudgets) {
  using namespace ChatterboxNanoOutputCapacities;
  using C = ChatterboxNanoOutputCapacity;
  EXPECT_EQ(allCases, (std::array<C, 2>{C::standard, C::extended}));
  for (auto c : allCases) EXPECT_EQ(fromRawValue(rawValue(c)), c);
  // Raw values must match exactly: a different case or a trailing space gives no capacity.
  for (const char* raw : {"Extended", "STANDARD", "", "extended ", "long"}) {
    EXPECT_FALSE(fromRawValue(raw).has_value()) << raw;
  }
  struct Case {
    C capacity;
    long long prompt, budget;
  };
  // The budget is the flow's token bucket less the prompt and less 3 for the closing silence
  // tokens, but not below 0: 500 − 3 − 150 = 347, 1000 − 3 − 600 = 397, and 500 − 3 − 498 = −1
  // becomes 0.
  const Case cases[] = {{C::standard, 0, 497},   {C::extended, 0, 997}, {C::standard, 150, 347},
                        {C::standard, 497, 0},   {C::standard, 498, 0}, {C::standard, 600, 0},
                        {C::extended, 600, 397}, {C::extended, 5000, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(generationBudget(c.capacity, c.prompt), c.budget) << c.prompt;
  }
  // Both capacities hold two mel frames per flow token.
  EXPECT_EQ(flowTokenBucket(C::standard), 500);
  EXPECT_EQ(melFrameBucket(C::standard), 1000);
  EXPECT_EQ(flowTokenBucket(C::extended), 1000);
  EXPECT_EQ(melFrameBucket(C::extended), 2000);
}

}  // namespace chatterbox_nano_sampling_test
}  // namespace drovan
