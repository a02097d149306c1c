#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ChatterboxTestModels.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxNanoSynthesizer.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace chatterbox_nano_synthesizer_test {

using chatterboxtest::ModelSpec;
using chatterboxtest::Script;
using Capacity = ChatterboxNanoOutputCapacity;

constexpr int kStart = 6561;
constexpr int kStop = 6562;
constexpr int kSilence = 4299;

// Published token and frame buckets of the capacity, everything else scaled down.
ChatterboxGeometry small(Capacity capacity = Capacity::standard, int maxContext = 64) {
  auto g = ChatterboxNanoSynthesizer::geometry(capacity);
  g.prefillLength = 32;
  g.maxContext = maxContext;
  g.hiddenSize = 8;
  g.layerCount = 2;
  g.kvLayerSize = 16;
  return g;
}

// A script of `ids` with fallback 1 everywhere (alignment is not read by the Nano loop).
Script script(const std::vector<int>& ids) {
  return {ids, std::vector<int>(ids.size(), 1), std::vector<int>(ids.size(), 0)};
}

ModelSpec spec(const std::vector<int>& ids, ChatterboxGeometry g = small(),
               Capacity capacity = Capacity::standard) {
  ModelSpec s;
  s.nano = true;
  s.capacity = capacity;
  s.geometry = g;
  s.script = script(ids);
  s.condRows = 3;
  s.textTokens = 3;  // "ab" normalizes to "Ab.": three byte tokens
  return s;
}

struct Run {
  ChatterboxNanoSynthesizer::Result result;
  std::string error;
  ChatterboxError::Kind kind = ChatterboxError::Kind::downloadFailed;
};

Run synthesize(const ModelSpec& s, const std::string& text = "ab", int promptTokens = 2,
               ChatterboxNanoSynthesizer::Parameters parameters = {}) {
  foundation::TemporaryDirectory dir("nano-synth-");
  chatterboxtest::writeModels(dir.path(), s);
  auto models = chatterboxtest::loadNanoModelSet(
      dir.path(), s.capacity, chatterboxtest::byteTokenizer(),
      chatterboxtest::smallNanoTables(s.geometry),
      chatterboxtest::smallVoice(s.geometry, s.condRows, promptTokens));
  const ChatterboxNanoSynthesizer synthesizer(models, s.geometry);
  Run run;
  try {
    run.result = synthesizer.synthesize(text, parameters);
  } catch (const ChatterboxError& e) {
    run.error = e.description();
    run.kind = e.errorCase();
  }
  return run;
}

std::vector<int> repeated(int id, int count) { return std::vector<int>(count, id); }

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ChatterboxNanoSynthesizer, FollowsTheScriptedTokens) {
  const struct {
    const char* what;
    std::vector<int> ids;
    int maxContext;
    std::vector<int> spoken;  // speech tokens generated
    int decodeSteps;
  } cases[] = {
      {"plain", {100, 200, 300, kStop}, 64, {100, 200, 300}, 4},
      // A sampled start token is fed back but is neither audio nor counted.
      {"start token fed", {100, kStart, 200, kStop}, 64, {100, 200}, 4},
      // L = 3 + 3 + 1: the context leaves 64 − 7 − 1 = 56 steps; the 57th id is not sampled.
      {"context limit", concat({{100}, repeated(kStart, 54), {200, 300, 400}}), 64, {100, 200}, 56},
      // The step limit of 1 000, reached on start tokens: the audio is what was gathered.
      {"step limit",
       concat({{100}, repeated(kStart, 998), {200, 300, kStop}}),
       1100,
       {100, 200},
       1000},
  };
  for (const auto& c : cases) {
    const auto run = synthesize(spec(c.ids, small(Capacity::standard, c.maxContext)));
    ASSERT_EQ(run.error, "") << c.what;
    const auto& r = run.result;
    const auto G = c.spoken.size() + 3;
    EXPECT_EQ(r.tokenCount, static_cast<int>(G)) << c.what;
    EXPECT_EQ(r.decodeSteps, c.decodeSteps) << c.what;
    ASSERT_EQ(r.samples.size(), 2 * G * 480) << c.what;
    // The first 480 samples are silent, the next 480 ramp token 0 in from 0 (a raised
    // cosine, halfway near the middle); the other tokens and the silence read back.
    for (std::size_t i = 0; i <= 480; ++i) ASSERT_EQ(r.samples[i], 0.0f) << c.what << " " << i;
    EXPECT_NEAR(r.samples[480 + 240], 0.5f * c.spoken[0], 0.5f) << c.what;
    EXPECT_NEAR(r.samples[959], c.spoken[0], 0.1f) << c.what;
    auto expected = std::vector<int>(c.spoken.begin() + 1, c.spoken.end());
    expected.insert(expected.end(), 3, kSilence);
    EXPECT_EQ(chatterboxtest::tokensFromSamples(r.samples), expected) << c.what;
    EXPECT_GT(r.prefillSeconds, 0);
    EXPECT_GT(r.decodeSeconds, 0);
    EXPECT_GT(r.flowSeconds, 0);
    EXPECT_GT(r.vocoderSeconds, 0);
  }
}

TEST(ChatterboxNanoSynthesizer, BudgetFollowsCapacityAndPrompt) {
  for (auto capacity : ChatterboxNanoOutputCapacities::allCases) {
    for (int prompt : {0, 150, 497, 600}) {
      ChatterboxNanoModels models;
      models.capacity = capacity;
      models.voice = chatterboxtest::smallVoice(small(), 1, prompt);
      EXPECT_EQ(ChatterboxNanoSynthesizer(models).tokenBudget(),
                ChatterboxNanoOutputCapacities::generationBudget(capacity, prompt));
    }
  }
}

// 150 prompt tokens leave 347 speech tokens (standard) or 847 (extended): the last one that
// fits fills the flow's token bucket, the next one is refused as it is sampled.
TEST(ChatterboxNanoSynthesizer, RefusesTheTokenPastTheBudget) {
  for (auto capacity : ChatterboxNanoOutputCapacities::allCases) {
    const int budget = capacity == Capacity::standard ? 347 : 847;
    std::vector<int> speech;
    for (int k = 0; k < budget; ++k) speech.push_back(100 + k % 50);
    const auto g = small(capacity, budget + 100);
    // Three start tokens among them do not count.
    const auto fits = concat({{kStart}, speech, {kStart, kStart, kStop}});
    const auto run = synthesize(spec(fits, g, capacity), "ab", 150);
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.result.tokenCount, budget + 3);
    EXPECT_EQ(run.result.decodeSteps, budget + 4);
    const auto frames = ChatterboxNanoOutputCapacities::melFrameBucket(capacity);
    ASSERT_EQ(run.result.samples.size(), static_cast<std::size_t>(2 * (budget + 3) * 480));
    EXPECT_EQ(run.result.samples.size(), static_cast<std::size_t>(frames - 300) * 480);
    const auto tokens = chatterboxtest::tokensFromSamples(run.result.samples);
    EXPECT_EQ(tokens.at(budget - 2), speech.back());
    EXPECT_EQ(tokens.back(), kSilence);

    // Refused as the token past the budget is sampled, not after the generation.
    const auto over =
        synthesize(spec(concat({speech, {100, 101, 102, kStop}}), g, capacity), "ab", 150);
    EXPECT_EQ(over.kind, ChatterboxError::Kind::generationTooLong);
    EXPECT_EQ(over.error, ChatterboxError::generationTooLong(budget + 1, budget).description());
  }
}

TEST(ChatterboxNanoSynthesizer, RefusesWhatItCannotSpeak) {
  // A stop first: the decode model never runs (its short logits would fail otherwise).
  auto stopFirst = spec({kStop});
  stopFirst.faults.decodeLogits = true;
  EXPECT_EQ(synthesize(stopFirst).error, "Chatterbox synthesis failed: no speech tokens generated");
  EXPECT_EQ(synthesize(spec({kStart, kStart, kStop})).error,
            "Chatterbox synthesis failed: no speech tokens generated");

  // Forty conditioning rows leave 471 text tokens: 470 letters and the added ".".
  auto g = small(Capacity::standard, 600);
  g.prefillLength = 512;
  auto fits = spec({100, kStop}, g);
  fits.condRows = 40;
  fits.textTokens = 471;
  EXPECT_EQ(synthesize(fits, std::string(470, 'a')).error, "");
  const auto over = synthesize(fits, std::string(471, 'a'));
  EXPECT_EQ(over.kind, ChatterboxError::Kind::textTooLong);
  EXPECT_EQ(over.error, ChatterboxError::textTooLong(472, 471).description());
}

TEST(ChatterboxNanoSynthesizer, SameSeedSameSamples) {
  const auto s = spec({100, 200, 300, kStop});
  ChatterboxNanoSynthesizer::Parameters p;
  p.seed = 7;
  const auto a = synthesize(s, "ab", 2, p);
  const auto b = synthesize(s, "ab", 2, p);
  p.seed = 8;
  const auto c = synthesize(s, "ab", 2, p);
  ASSERT_EQ(a.error + b.error + c.error, "");
  EXPECT_EQ(a.result.samples, b.result.samples);
  EXPECT_NE(a.result.samples, c.result.samples);
  EXPECT_EQ(chatterboxtest::tokensFromSamples(c.result.samples),
            (std::vector<int>{200, 300, kSilence, kSilence, kSilence}));
}

// Model outputs are checked before they are read or copied; only the first 6 563 logits count.
TEST(ChatterboxNanoSynthesizer, ChecksModelOutputs) {
  using Faults = chatterboxtest::Faults;
  const struct {
    std::function<void(Faults&)> fault;
    std::string message;
  } cases[] = {
      {[](Faults& f) { f.prefillLogits = true; },
       "prefill logits holds 6562 values, expected at least 6563"},
      {[](Faults& f) { f.kvK = true; }, "prefill kv_k holds 31 values, expected at least 32"},
      {[](Faults& f) { f.kvV = true; }, "prefill kv_v holds 31 values, expected at least 32"},
      {[](Faults& f) { f.stateK = true; }, "state kv_k_0 holds 15 values, expected at least 16"},
      {[](Faults& f) { f.stateV = true; }, "state kv_v_0 holds 15 values, expected at least 16"},
      {[](Faults& f) { f.stateFloat32 = true; }, "state kv_k_0 is float32, expected float16"},
      {[](Faults& f) { f.decodeLogits = true; },
       "decode logits holds 6562 values, expected at least 6563"},
      {[](Faults& f) { f.flowMel = true; }, "flow mel holds 79999 values, expected at least 80000"},
      // Logits longer than the speech table, the largest past its end: the script still holds.
      {[](Faults& f) { f.longLogits = true; }, ""},
  };
  for (bool half : {true, false}) {
    for (const auto& c : cases) {
      auto s = spec({100, 200, 300, kStop});
      s.halfCache = half;
      c.fault(s.faults);
      const auto run = synthesize(s);
      if (c.message.empty()) {
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(chatterboxtest::tokensFromSamples(run.result.samples),
                  (std::vector<int>{200, 300, kSilence, kSilence, kSilence}));
        continue;
      }
      EXPECT_EQ(run.kind, ChatterboxError::Kind::processingFailed) << c.message;
      EXPECT_EQ(run.error, "Chatterbox synthesis failed: " + c.message);
    }
  }
}

TEST(ChatterboxNanoSynthesizer, BuildsThePrefillRows) {
  const auto g = small();
  ChatterboxNanoModels models;
  models.tables = chatterboxtest::smallNanoTables(g);
  models.voice = chatterboxtest::smallVoice(g, 3, 2);
  const ChatterboxNanoSynthesizer synthesizer(models, g);
  const auto e = synthesizer.buildPrefillEmbeddings({127, 12});
  const auto H = static_cast<std::size_t>(g.hiddenSize);
  ASSERT_EQ(e.size(), static_cast<std::size_t>(g.prefillLength) * H);
  const auto& t = *models.tables;
  const auto expectRow = [&](std::size_t at, std::span<const float> row) {
    for (std::size_t c = 0; c < H; ++c) EXPECT_EQ(e[at * H + c], row[c]) << at << " " << c;
  };
  for (std::size_t r = 0; r < 3; ++r) expectRow(r, models.voice->condEmb.row(r));
  expectRow(3, t.textEmb.row(127));
  expectRow(4, t.textEmb.row(12));
  expectRow(5, t.speechEmb.row(kStart));
  for (std::size_t i = 6 * H; i < e.size(); ++i) ASSERT_EQ(e[i], 0.0f) << i;
}

}  // namespace chatterbox_nano_synthesizer_test
}  // namespace drovan
