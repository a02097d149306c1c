/*
 * Runs the Chatterbox synthesizer end to end against small model files written for each run, whose
 * token choices and attention positions follow a script. A test builds a spec, `synthesize` writes
 * and loads the models, speaks the text and hands back either the result or the caught error. The
 * tokens are then read back out of the samples, which ties the sampled sequence to the final
 * audio. Other tests call the prefill builder and the trimming step directly, and a second
 * namespace covers reading strided arrays and writing half-precision state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "ChatterboxTestModels.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxMultiArray.h"
#include "TTS/Chatterbox/ChatterboxSynthesizer.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace chatterbox_synthesizer_test {

using chatterboxtest::ModelSpec;
using chatterboxtest::Script;

// Ends the speech when sampled. It lies above 6561, the first id that is fed to the model but not
// spoken, so it adds no audio.
constexpr int kStop = 6562;

// The error messages and budgets expected below are computed from these sizes. For example, 2
// layers of 16 cache values make the 32 expected of the prefill cache, and 64 positions of context
// give the 52-token budget. Changing a size here means recomputing those numbers.
ChatterboxGeometry small() {
  ChatterboxGeometry g;
  g.prefillLength = 32;
  g.maxContext = 64;
  g.hiddenSize = 8;
  g.layerCount = 2;
  g.kvLayerSize = 16;
  g.flowTokenBucket = 60;
  g.melFrameBucket = 120;
  return g;
}

// `kind` starts at a value that no test here expects, so a check on the kind cannot pass unless an
// error was really caught.
struct Run {
  ChatterboxSynthesizer::Result result;
  std::string error;
  ChatterboxError::Kind kind = ChatterboxError::Kind::downloadFailed;
};

// Writes the models of `spec`, synthesizes `text` ("ab" frames to six tokens with the letter
// tokenizer) and keeps the result or the ChatterboxError.
Run synthesize(ModelSpec spec, const std::string& text = "ab", int promptTokens = 2,
               ChatterboxSynthesizer::Parameters parameters = {},
               const std::string& language = "en") {
  // Declared before the models, so it is destroyed after them and the folder exists for as long as
  // they are in use.
  foundation::TemporaryDirectory dir;
  chatterboxtest::writeModels(dir.path(), spec);
  auto models = chatterboxtest::loadModelSet(
      dir.path(), chatterboxtest::letterTokenizer(), chatterboxtest::smallTables(spec.geometry),
      chatterboxtest::smallVoice(spec.geometry, spec.condRows, promptTokens));
  const ChatterboxSynthesizer synthesizer(models, spec.geometry);
  Run run;
  try {
    // An exception of another type is not caught here. It leaves the helper and fails the test
    // instead of ending up in `error`.
    run.result = synthesizer.synthesize(text, language, parameters);
  } catch (const ChatterboxError& e) {
    run.error = e.description();
    run.kind = e.errorCase();
  }
  return run;
}

// `textTokens` is the framed length of the default text "ab": two letters, "[en]", "." and two
// framing ids make 6. A test that speaks another text sets it again, as "a" does with 5.
ModelSpec spec(Script script, ChatterboxGeometry g = small()) {
  ModelSpec s;
  s.geometry = g;
  s.script = std::move(script);
  s.condRows = 3;
  s.textTokens = 6;
  return s;
}

TEST(ChatterboxSynthesizer, FollowsTheScriptedTokens) {
  // Each script holds three parallel lists indexed by step: the preferred token, the one taken
  // when that is forbidden, and the text position attended to. In "suppressed stop", step 1
  // prefers the stop while attention is at 1 of 6 positions, so 150 is taken. At step 3 attention
  // has reached position 3 and the stop is accepted.
  const struct {
    const char* what;
    Script script;
    std::vector<int> tokens;
    int decodeSteps;
  } cases[] = {
      {"plain", {{100, 200, 300, kStop}, {1, 1, 1, 1}, {0, 1, 2, 3}}, {100, 200, 300}, 4},
      // The end of speech is forbidden while the attention is short of the text's end.
      {"suppressed stop",
       {{100, kStop, 300, kStop}, {1, 150, 1, 1}, {0, 1, 2, 3}},
       {100, 150, 300},
       4},
      // A token fed twice in a row forces the end at the next step.
      {"repeated token", {{100, 100, 500, 600}, {1, 1, 1, 1}, {0, 1, 2, 2}}, {100, 100}, 3},
      // Tokens from 6 561 up are fed to the model but not spoken.
      {"silent tokens",
       {{100, 7000, 6561, 200, kStop}, {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}},
       {100, 200},
       5},
  };
  for (const auto& c : cases) {
    const auto run = synthesize(spec(c.script));
    // Without this check a failed run would be compared through its default result. A failure here
    // leaves the whole test, so the remaining cases do not run.
    ASSERT_EQ(run.error, "") << c.what;
    const auto& r = run.result;
    EXPECT_EQ(r.tokenCount, static_cast<int>(c.tokens.size())) << c.what;
    // The step that draws the stop counts too: "plain" speaks three tokens in four steps, and
    // "silent tokens" speaks two in five.
    EXPECT_EQ(r.decodeSteps, c.decodeSteps) << c.what;
    ASSERT_EQ(r.samples.size(), c.tokens.size() * 960) << c.what;
    // Token 0 sits under the silence and the ramp; the rest read back exactly.
    const std::vector<int> spoken(c.tokens.begin() + 1, c.tokens.end());
    EXPECT_EQ(chatterboxtest::tokensFromSamples(r.samples), spoken) << c.what;
    EXPECT_GT(r.prefillSeconds, 0);
    EXPECT_GT(r.decodeSeconds, 0);
    EXPECT_GT(r.flowSeconds, 0);
    EXPECT_GT(r.vocoderSeconds, 0);
  }
}

TEST(ChatterboxSynthesizer, StopsAtTheBudget) {
  // L = 3 + 6 + 2 = 11 and a 64-position context: 52 tokens, the last output not sampled.
  Script script;
  // Attention stays at position 2, short of the text's end, and all the tokens differ, so neither
  // a stop nor the repeat rule can end the run before the budget does.
  for (int k = 0; k < 60; ++k) {
    script.primary.push_back(100 + k);
    script.fallback.push_back(1);
    script.align.push_back(std::min(k, 2));
  }
  const auto run = synthesize(spec(script));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.result.decodeSteps, 52);
  EXPECT_EQ(run.result.tokenCount, 52);
  const auto tokens = chatterboxtest::tokensFromSamples(run.result.samples);
  // Tokens 100 to 151 are spoken, but the first is hidden by the fade-in, so 51 read back,
  // starting at 101.
  ASSERT_EQ(tokens.size(), 51u);
  EXPECT_EQ(tokens.front(), 101);
  EXPECT_EQ(tokens.back(), 151);

  // A token limit below the 52 that the context allows takes over as the budget.
  auto fewer = spec(script);
  fewer.geometry.maxNewTokens = 7;
  EXPECT_EQ(synthesize(fewer).result.decodeSteps, 7);
}

TEST(ChatterboxSynthesizer, RefusesWhatItCannotSpeak) {
  // A five-token text is too short for suppression, so a stop can come first.
  auto stopFirst = spec({{kStop}, {1}, {0}});
  stopFirst.textTokens = 5;
  EXPECT_EQ(synthesize(stopFirst, "a").error,
            "Chatterbox synthesis failed: no speech tokens generated");
  // Both tokens before the stop are silent ones, so nothing is left to speak although sampling did
  // run.
  auto silentOnly = spec({{7000, 6561, kStop}, {1, 1, 1}, {0, 1, 2}});
  silentOnly.textTokens = 5;
  EXPECT_EQ(synthesize(silentOnly, "a").error,
            "Chatterbox synthesis failed: no speech tokens generated");

  const auto zh = synthesize(spec({{100, kStop}, {1, 1}, {0, 4}}), "ab", 2, {}, "zh");
  EXPECT_EQ(zh.kind, ChatterboxError::Kind::unsupportedLanguage);
  const auto upper =
      synthesize(spec({{100, 200, 300, kStop}, {1, 1, 1, 1}, {0, 1, 2, 3}}), "ab", 2, {}, "EN");
  EXPECT_EQ(upper.error, "");

  // 150 prompt tokens and 351 generated ones overflow the 500-token flow bucket.
  auto g = small();
  // A context of 400 leaves room for 400 - 11 - 1 = 388 tokens, so the run reaches its stop after
  // 351 and it is the flow bucket that overflows, with 500 - 150 = 350 places left.
  g.maxContext = 400;
  g.flowTokenBucket = 500;
  g.melFrameBucket = 1000;
  Script script;
  for (int k = 0; k < 351; ++k) {
    script.primary.push_back(100 + k);
    script.fallback.push_back(1);
    script.align.push_back(std::min(k, 2));
  }
  script.primary.push_back(kStop);
  script.fallback.push_back(1);
  // Attention moves on to position 3 here, which lets the stop through. Held at 2, the stop would
  // stay suppressed.
  script.align.push_back(3);
  const auto tooLong = synthesize(spec(script, g), "ab", 150);
  EXPECT_EQ(tooLong.kind, ChatterboxError::Kind::generationTooLong);
  EXPECT_EQ(tooLong.error, ChatterboxError::generationTooLong(351, 350).description());
}

TEST(ChatterboxSynthesizer, TextBudgetIsThePrefillWindow) {
  auto g = small();
  g.prefillLength = 256;
  g.maxContext = 300;
  // 216 letters, "[en]" and "." make 218 ids, 220 with the framing: L = 34 + 220 + 2 = 256.
  // A repeated token ends the run without reaching the text's end.
  auto fits = spec({{100, 100, 300}, {1, 1, 1}, {0, 1, 2}}, g);
  fits.condRows = 34;
  fits.textTokens = 220;
  const auto run = synthesize(fits, std::string(216, 'a'));
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.result.tokenCount, 2);
  // One more letter makes 221 ids, one over the 220 that fit beside 34 conditioning rows and two
  // start rows.
  const auto over = synthesize(fits, std::string(217, 'a'));
  EXPECT_EQ(over.error, ChatterboxError::textTooLong(221, 220).description());
}

TEST(ChatterboxSynthesizer, SameSeedSameSamples) {
  const Script script = {{100, 200, 300, kStop}, {1, 1, 1, 1}, {0, 1, 2, 3}};
  ChatterboxSynthesizer::Parameters p;
  p.seed = 7;
  // The three runs share one script, so the same tokens are chosen under both seeds. The samples
  // of seed 8 differ only through the other random values drawn on the way to the audio.
  const auto a = synthesize(spec(script), "ab", 2, p);
  const auto b = synthesize(spec(script), "ab", 2, p);
  p.seed = 8;
  const auto c = synthesize(spec(script), "ab", 2, p);
  ASSERT_EQ(a.error + b.error + c.error, "");
  EXPECT_EQ(a.result.samples, b.result.samples);
  EXPECT_NE(a.result.samples, c.result.samples);
  EXPECT_EQ(chatterboxtest::tokensFromSamples(c.result.samples), (std::vector<int>{200, 300}));
}

// Hand-assembled sets: voice tables holding values past rows x cols give the same samples as
// the exact tables (only their rows are read, nothing is written past the model inputs), and a
// set without models is refused.
TEST(ChatterboxSynthesizer, HandAssembledSetsStayInsideTheirBuffers) {
  const auto s = spec({{100, 200, 300, kStop}, {1, 1, 1, 1}, {0, 1, 2, 3}});
  foundation::TemporaryDirectory dir;
  chatterboxtest::writeModels(dir.path(), s);
  const auto exact = chatterboxtest::smallVoice(s.geometry, s.condRows, 2);
  // A deep enough copy to leave `exact` as it was. Only the value lists grow; rows and columns
  // keep their sizes, so the 9.0 filler lies outside the table and would change the samples if it
  // were read.
  auto padded = std::make_shared<ChatterboxTables::Voice>(*exact);
  padded->condEmb.values.resize(padded->condEmb.values.size() + (1 << 20), 9.0f);
  padded->promptFeat.values.resize(padded->promptFeat.values.size() + (1 << 20), 9.0f);
  ChatterboxSynthesizer::Parameters p;
  p.seed = 7;
  // The seed is fixed, so the voice table is the one thing that differs between two calls.
  const auto run = [&](std::shared_ptr<const ChatterboxTables::Voice> voice) {
    const ChatterboxSynthesizer synthesizer(
        chatterboxtest::loadModelSet(dir.path(), chatterboxtest::letterTokenizer(),
                                     chatterboxtest::smallTables(s.geometry), std::move(voice)),
        s.geometry);
    return synthesizer.synthesize("ab", "en", p).samples;
  };
  EXPECT_EQ(run(padded), run(exact));

  // Construction accepts an empty set; the refusal comes when `synthesize` is called.
  const ChatterboxSynthesizer empty(ChatterboxModels{}, s.geometry);
  try {
    empty.synthesize("ab", "en", p);
    ADD_FAILURE() << "a set without models synthesized";
  } catch (const ChatterboxError& e) {
    EXPECT_EQ(e.description(), "Chatterbox synthesis failed: models unavailable");
  }
}

// Guidance: cond + w·(cond − uncond). With uncond = 2·cond, a weight of 0 keeps the script,
// a weight of 3 turns every scripted logit into the lowest.
TEST(ChatterboxSynthesizer, GuidanceUsesBothHalves) {
  // With uncond = 2·cond the sum reduces to cond·(1 - w). A weight of 0 leaves a logit of 10 as it
  // is, while 3 turns it into -20.
  auto s = spec({{100, 200, 300, kStop}, {1, 1, 1, 1}, {0, 1, 2, 3}});
  s.unconditional = 2;
  ChatterboxSynthesizer::Parameters p;
  p.cfgWeight = 0;
  const auto plain = synthesize(s, "ab", 2, p);
  ASSERT_EQ(plain.error, "");
  EXPECT_EQ(chatterboxtest::tokensFromSamples(plain.result.samples), (std::vector<int>{200, 300}));
  p.cfgWeight = 3;
  const auto inverted = synthesize(s, "ab", 2, p);
  ASSERT_EQ(inverted.error, "");
  const auto tokens = chatterboxtest::tokensFromSamples(inverted.result.samples);
  // Calling `front` on an empty list is undefined, so the test stops here if nothing was read
  // back.
  ASSERT_FALSE(tokens.empty());
  EXPECT_NE(tokens.front(), 200);
}

// Model outputs are checked before they are read or copied.
TEST(ChatterboxSynthesizer, RefusesShortModelOutputs) {
  using Faults = chatterboxtest::Faults;
  // Each fault leaves one output a single value short or gives it the wrong type. The minimums
  // follow from `small`: 16388 is two halves of 8194 logits, 16 is one layer's cache, and 9600 is
  // 80 values for each of 120 mel frames.
  const struct {
    std::function<void(Faults&)> fault;
    std::string message;
  } cases[] = {
      {[](Faults& f) { f.prefillLogits = true; },
       "prefill logits holds 16387 values, expected at least 16388"},
      {[](Faults& f) { f.prefillAlign = true; },
       "prefill align_attn holds 383 values, expected at least 384"},
      {[](Faults& f) { f.kvK = true; }, "prefill kv_k holds 31 values, expected at least 32"},
      {[](Faults& f) { f.kvV = true; }, "prefill kv_v holds 31 values, expected at least 32"},
      {[](Faults& f) { f.stateK = true; }, "state kv_k_0 holds 15 values, expected at least 16"},
      {[](Faults& f) { f.stateV = true; }, "state kv_v_0 holds 15 values, expected at least 16"},
      {[](Faults& f) { f.stateFloat32 = true; }, "state kv_k_0 is float32, expected float16"},
      {[](Faults& f) { f.decodeLogits = true; },
       "decode logits holds 16387 values, expected at least 16388"},
      {[](Faults& f) { f.decodeAlign = true; },
       "decode align_attn holds 191 values, expected at least 192"},
      {[](Faults& f) { f.flowMel = true; }, "flow mel holds 9599 values, expected at least 9600"},
  };
  // The cache reaches the decode state by a different path for float16 and float32, and both have
  // to give the same messages.
  for (bool half : {true, false}) {
    for (const auto& c : cases) {
      auto s = spec({{100, 200, 300, kStop}, {1, 1, 1, 1}, {0, 1, 2, 3}});
      s.halfCache = half;
      c.fault(s.faults);
      const auto run = synthesize(s);
      EXPECT_EQ(run.kind, ChatterboxError::Kind::processingFailed) << c.message;
      EXPECT_EQ(run.error, "Chatterbox synthesis failed: " + c.message);
    }
  }
}

// Row r, column c of half b sits at b·256 + r·8 + c. Rows 0 to 2 hold the conditioning, 3 to 5 the
// three text tokens, 6 and 7 the speech start, and zeros follow from row 8. The second half drops
// the text embedding but keeps its position.
TEST(ChatterboxSynthesizer, BuildsThePrefillRows) {
  const auto g = small();
  auto models = ChatterboxModels{};
  // Tables and a voice are enough here, because building the rows runs no model.
  models.tables = chatterboxtest::smallTables(g);
  models.voice = chatterboxtest::smallVoice(g, 3, 2);
  const ChatterboxSynthesizer synthesizer(models, g);
  const std::vector<int> tokens = {255, 12, 0};
  const auto e = synthesizer.buildPrefillEmbeddings(tokens);
  const auto H = static_cast<std::size_t>(g.hiddenSize);
  const auto batch = static_cast<std::size_t>(g.prefillLength) * H;
  ASSERT_EQ(e.size(), 2 * batch);
  const auto& t = *models.tables;
  const auto& cond = models.voice->condEmb;
  for (std::size_t b = 0; b < 2; ++b) {
    for (std::size_t c = 0; c < H; ++c) {
      const float* base = e.data() + b * batch;
      EXPECT_EQ(base[2 * H + c], cond.row(2)[c]);
      const float text = b == 0 ? t.textEmb.row(12)[c] : 0.0f;
      EXPECT_EQ(base[4 * H + c], text + t.textPos.row(1)[c]);
      const float start = t.speechEmb.row(6561)[c] + t.speechPos.row(0)[c];
      EXPECT_EQ(base[6 * H + c], start);
      EXPECT_EQ(base[7 * H + c], start);
      EXPECT_EQ(base[8 * H + c], 0.0f);
    }
  }
}

// The count is in units of 480 samples, half a token's 960, so 3 cuts 2000 samples to 1440. The
// first 480 become silence and the next 480 rise to full level, which together cover exactly one
// token.
TEST(ChatterboxSynthesizer, TrimsAndFadesIn) {
  std::vector<float> samples(2000, 1.0f);
  ChatterboxSynthesizer::trimAndFade(samples, 3);
  ASSERT_EQ(samples.size(), 1440u);
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(samples[i], 0.0f) << i;
  EXPECT_EQ(samples[480], 0.0f);
  EXPECT_NEAR(samples[480 + 239], 0.5f, 0.01f);
  EXPECT_NEAR(samples[959], 1.0f, 1e-6f);
  EXPECT_EQ(samples[960], 1.0f);
  for (std::size_t i = 481; i < 960; ++i) ASSERT_GE(samples[i], samples[i - 1]) << i;

  // A buffer shorter than the requested 1440 samples is not extended. It ends at 700, still inside
  // the ramp, so the last sample stays below its original 2.0.
  std::vector<float> shortOne(700, 2.0f);
  ChatterboxSynthesizer::trimAndFade(shortOne, 3);
  ASSERT_EQ(shortOne.size(), 700u);
  EXPECT_EQ(shortOne[479], 0.0f);
  EXPECT_LT(shortOne[699], 2.0f);
}

// One run at the published sizes: 30 layers of 2 097 152 cache values, a 1 024-wide prefill
// of 256 rows, the 500-token flow and 4 320 000 vocoder noise values.
TEST(ChatterboxSynthesizer, RunsAtThePublishedSizes) {
  // The repeated 100 forces the end at the third step, which keeps this run short despite its
  // size.
  auto full = spec({{100, 100, 300}, {1, 1, 1}, {0, 1, 2}}, ChatterboxGeometry{});
  full.condRows = 34;
  full.halfCache = false;  // every value of a float32 cache is narrowed into the decode state
  const auto run = synthesize(full, "ab", 150);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.result.tokenCount, 2);
  EXPECT_EQ(run.result.decodeSteps, 3);
  EXPECT_EQ(chatterboxtest::tokensFromSamples(run.result.samples), (std::vector<int>{100}));
  std::printf("published sizes: prefill %.3f s, decode %.3f s, flow %.3f s, vocoder %.3f s\n",
              run.result.prefillSeconds, run.result.decodeSeconds, run.result.flowSeconds,
              run.result.vocoderSeconds);
}

}  // namespace chatterbox_synthesizer_test
}  // namespace drovan

namespace drovan {
namespace chatterbox_multiarray_test {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Returns the bare payload, without the "Chatterbox synthesis failed" prefix that `description`
// adds. A call that does not throw gives "no error", which then shows up in the failed comparison.
std::string processingFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const ChatterboxError& e) {
    EXPECT_EQ(e.errorCase(), ChatterboxError::Kind::processingFailed);
    return e.payload();
  }
  return "no error";
}

TEST(ChatterboxMultiArray, ReadsStridedArraysAndRefusesOthers) {
  // A [2, 2, 3] array whose rows are padded to 4 and whose planes are 10 apart.
  std::vector<float> storage(20, -1.0f);
  // Element [p, r, c] lies at 10p + 4r + c, so [1, 1, 2] is at 16 and holds 112. The gaps keep -1,
  // which would appear in the output if padding were read.
  for (int p = 0; p < 2; ++p) {
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 3; ++c)
        storage[p * 10 + r * 4 + c] = static_cast<float>(p * 100 + r * 10 + c);
    }
  }
  const auto padded =
      MLMultiArray::make(storage.data(), {2, 2, 3}, MLMultiArrayDataType::float32, {10, 4, 1});
  EXPECT_EQ(ChatterboxMultiArray::readFloats(*padded),
            (std::vector<float>{0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112}));

  // The stride of 2 picks entries 0, 2 and 4; the 0xFFFF entries between them must be skipped.
  std::vector<std::uint16_t> halves = {0x3C00, 0xFFFF, 0xC000, 0xFFFF, 0x3800};
  const auto half =
      MLMultiArray::make(halves.data(), {3, 1}, MLMultiArrayDataType::float16, {2, 1});
  EXPECT_EQ(ChatterboxMultiArray::readFloats(*half), (std::vector<float>{1.0f, -2.0f, 0.5f}));

  // Neighbours in the last dimension are 4 apart here. Padding between rows is accepted, but the
  // innermost values have to be contiguous.
  const auto transposed =
      MLMultiArray::make(storage.data(), {3, 2}, MLMultiArrayDataType::float32, {1, 4});
  EXPECT_EQ(processingFailure([&] { ChatterboxMultiArray::readFloats(*transposed); }),
            "innermost stride [1, 4] unsupported");
  const auto ints = MLMultiArray::make({2}, MLMultiArrayDataType::int32);
  EXPECT_EQ(processingFailure([&] { ChatterboxMultiArray::readFloats(*ints); }),
            "unexpected MLMultiArray dataType 131104");

  const auto state = MLMultiArray::make({4}, MLMultiArrayDataType::float16);
  // All of these are exact in half precision, 65504 being its largest finite value, so they can be
  // compared for equality. The fifth value lies beyond the count of 4 and must not be written.
  const std::vector<float> values = {1.5f, -3.0f, 65504.0f, 0.25f, 9.0f};
  ChatterboxMultiArray::writeFloat16(*state, values.data(), 4, "kv_k_0");
  EXPECT_EQ(state->toFloats(), (std::vector<float>{1.5f, -3.0f, 65504.0f, 0.25f}));
  EXPECT_EQ(processingFailure(
                [&] { ChatterboxMultiArray::writeFloat16(*state, values.data(), 5, "kv_k_1"); }),
            "state kv_k_1 holds 4 values, expected at least 5");
  // Eight places are plenty for four values, so it is the type alone that gets this array refused.
  const auto single = MLMultiArray::make({8}, MLMultiArrayDataType::float32);
  EXPECT_EQ(processingFailure(
                [&] { ChatterboxMultiArray::writeFloat16(*single, values.data(), 4, "kv_v_2"); }),
            "state kv_v_2 is float32, expected float16");
}

}  // namespace chatterbox_multiarray_test
}  // namespace drovan
