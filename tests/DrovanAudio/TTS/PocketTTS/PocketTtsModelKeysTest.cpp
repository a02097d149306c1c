/*
 * Checks how the roles of a model's inputs and outputs are worked out from their names and shapes,
 * for the layer caches and for the Mimi decoder states. Descriptions come either from real models
 * written to a temporary folder and loaded back, or from describe, which builds them in memory for
 * odd names and error cases. The names are declared out of order on purpose, so that the expected
 * lists show the sorting rules and not the declaration order. Error cases pin the full message,
 * which also fixes the order in which the checks run.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TTS/PocketTTS/PocketTtsLayerKeys.h"
#include "TTS/PocketTTS/PocketTtsMimiKeys.h"
#include "coreml/MLModel.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace pocket_model_keys_test {
namespace {

using Shape = std::vector<std::int64_t>;
using Names = std::vector<std::string>;
using mlmodel::DataType;
using mlmodel::MilWriter;

// Outputs of this shape are taken as caches whatever their name, as \"zeta\" shows below; shape
// {1} marks a position output.
const Shape kCache = {2, 1, 512, 16, 64};

// A description with the given outputs in declaration order (and inputs).
coreml::MLModelDescription describe(const std::vector<std::pair<std::string, Shape>>& outputs,
                                    const std::vector<std::pair<std::string, Shape>>& inputs = {}) {
  coreml::MLModelDescription description;
  for (const auto& [name, shape] : outputs) {
    coreml::MLFeatureDescription feature;
    feature.name = name;
    feature.multiArrayConstraint = coreml::MLMultiArrayConstraint{shape, {}, {}};
    description.outputDescriptionsByName[name] = feature;
    // The map loses the declaration order, so outputNames has to record it; inputs are stored by
    // name alone.
    description.outputNames.push_back(name);
  }
  for (const auto& [name, shape] : inputs) {
    coreml::MLFeatureDescription feature;
    feature.name = name;
    feature.multiArrayConstraint = coreml::MLMultiArrayConstraint{shape, {}, {}};
    description.inputDescriptionsByName[name] = feature;
  }
  return description;
}

// Catches platform::Error alone; another exception type escapes and fails the test.
std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const platform::Error& error) {
    return error.description();
  }
  return "no error";
}

// A written model whose outputs all pass one input on, in the given order and shapes.
std::shared_ptr<coreml::MLModel> writerModel(
    const std::filesystem::path& folder,
    const std::vector<std::pair<std::string, Shape>>& outputs) {
  MilWriter w;
  std::map<Shape, mlmodel::Var> inputs;
  int count = 0;
  for (const auto& [name, shape] : outputs) {
    // One input per distinct shape is enough, because several outputs may pass on the same one.
    // The layer-key test below thus gets five inputs, in0 to in4, for its 16 outputs.
    if (inputs.count(shape) == 0) {
      inputs.emplace(shape, w.input("in" + std::to_string(count++), DataType::float32, shape));
    }
    w.output(name, inputs.at(shape), shape);
  }
  w.write(folder);
  return coreml::MLModel::load(folder);
}

TEST(PocketTtsModelKeysTest, LayerKeysFromAWrittenModelFollowTheCacheNumbers) {
  foundation::TemporaryDirectory dir;
  std::vector<std::pair<std::string, Shape>> outputs;
  // The numbers run in steps of two and 11 comes first. Sorting as text would keep new_cache_11_x
  // ahead of new_cache_1_x, so only a numeric sort gives the expected list.
  for (int n : {11, 1, 3, 5, 7, 9})
    outputs.push_back({"new_cache_" + std::to_string(n) + "_x", kCache});
  for (int n : {12, 1, 10, 2, 0, 3}) outputs.push_back({"var_" + std::to_string(n), {1}});
  outputs.push_back({"hidden", {1, 1, 1024}});
  outputs.push_back({"eos_a", {1, 1, 1}});
  outputs.push_back({"eos_b", {1, 1, 1}});
  // This shape fits none of the roles, and discovery has to pass over it without an error.
  outputs.push_back({"other", {1, 4}});
  const auto model = writerModel(dir.path() / "flowlm_step.mlmodelc", outputs);

  // The flag asks for the transformer and end-of-speech outputs, 6 is the expected number of
  // caches, and the last argument is the name used in error messages.
  const auto keys = PocketTtsLayerKeys::discover(*model, true, 6, "flowlm_step");
  EXPECT_EQ(keys.cacheKeys, (Names{"new_cache_1_x", "new_cache_3_x", "new_cache_5_x",
                                   "new_cache_7_x", "new_cache_9_x", "new_cache_11_x"}));
  EXPECT_EQ(keys.positionKeys, (Names{"var_0", "var_1", "var_2", "var_3", "var_10", "var_12"}));
  EXPECT_EQ(keys.transformerOut, "hidden");
  EXPECT_EQ(keys.eosLogit, "eos_b");  // the last one declared
  EXPECT_FALSE(keys.vCacheKeys.has_value());

  // With the flag off, both fields stay empty although the model does have outputs of those
  // shapes.
  const auto cond = PocketTtsLayerKeys::discover(*model, false, 6, "cond_prefill");
  EXPECT_FALSE(cond.transformerOut.has_value());
  EXPECT_FALSE(cond.eosLogit.has_value());
}

TEST(PocketTtsModelKeysTest, LayerKeyOrderAndErrors) {
  // Keyless names sort after keyed ones, ties by name; N 1 and 2 share key 0.
  std::vector<std::pair<std::string, Shape>> outputs = {{"new_cache_7", kCache},
                                                        {"zeta", kCache},
                                                        {"new_cache_2_b", kCache},
                                                        {"new_cache_1_a", kCache},
                                                        {"new_cache_x_a", kCache},
                                                        {"new_cache_3_", kCache},
                                                        {"p", {1}},
                                                        {"p9", {1}},
                                                        {"p10", {1}},
                                                        {"a", {1}},
                                                        {"p1", {1}},
                                                        {"p99999999999999999999", {1}}};
  const auto keys = PocketTtsLayerKeys::discover(describe(outputs), false, 6, "cond_prefill");
  EXPECT_EQ(keys.cacheKeys, (Names{"new_cache_1_a", "new_cache_2_b", "new_cache_3_", "new_cache_7",
                                   "new_cache_x_a", "zeta"}));
  // p9 comes before p10 because the numbers are compared as values. The 20 nines exceed a 64-bit
  // integer, so that name counts as having no number and sorts by name after a and p.
  EXPECT_EQ(keys.positionKeys, (Names{"p1", "p9", "p10", "a", "p", "p99999999999999999999"}));

  std::vector<std::pair<std::string, Shape>> big;
  // Gives the odd numbers 1 to 45, which is 23 caches, one short of 24. The cache count is
  // reported first, although the positions and the flowlm outputs do not fit either.
  for (int i = 0; i < 23; ++i)
    big.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_k", kCache});
  for (int i = 0; i < 24; ++i) big.push_back({"pos" + std::to_string(i), {1}});
  EXPECT_EQ(
      errorText([&] { PocketTtsLayerKeys::discover(describe(big), true, 24, "flowlm_step"); }),
      "PocketTTS layer-key discovery on flowlm_step: expected 24 cache outputs, found 23");
  // Now there are 24 caches, which passes the first check, but 25 positions, so the comparison of
  // the two counts fails before the flowlm outputs are looked at.
  big.push_back({"new_cache_47_k", kCache});
  big.push_back({"pos24", {1}});
  EXPECT_EQ(
      errorText([&] { PocketTtsLayerKeys::discover(describe(big), true, 24, "flowlm_step"); }),
      "PocketTTS layer-key discovery on flowlm_step: 24 cache outputs but 25 position outputs");
  // Removes pos24, the last entry added, so both counts are 24 and only the end-of-speech output
  // is missing.
  big.pop_back();
  big.push_back({"transformer", {1, 1, 1024}});
  EXPECT_EQ(
      errorText([&] { PocketTtsLayerKeys::discover(describe(big), true, 24, "flowlm_step"); }),
      "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
  // The same description passes once the flowlm outputs are not asked for.
  EXPECT_NO_THROW(PocketTtsLayerKeys::discover(describe(big), false, 24, "cond_prefill"));

  // No model is involved here: the names are built from the layer count, with indices from 0, so 6
  // layers end at 5.
  const auto split = PocketTtsLayerKeys::splitCache(6, false);
  EXPECT_EQ(split.cacheKeys.front(), "new_k_cache0");
  EXPECT_EQ(split.vCacheKeys->back(), "new_v_cache5");
  EXPECT_EQ(split.positionKeys.size(), 6u);
  EXPECT_EQ(split.positionKeys[3], "new_position3");
  EXPECT_FALSE(split.transformerOut.has_value());
  const auto flow = PocketTtsLayerKeys::splitCache(24, true);
  EXPECT_EQ(flow.transformerOut, "transformer_out");
  EXPECT_EQ(flow.eosLogit, "is_eos");
  EXPECT_EQ(flow.cacheKeys[23], "new_k_cache23");
  // With zero layers the optional v list is still present, only empty; the check below
  // dereferences it.
  const auto none = PocketTtsLayerKeys::splitCache(0, false);
  EXPECT_TRUE(none.cacheKeys.empty() && none.vCacheKeys->empty() && none.positionKeys.empty());
}

TEST(PocketTtsModelKeysTest, MimiStatesPairBySameNameThenByShapeBucket) {
  foundation::TemporaryDirectory dir;
  // The decoder: latent plus states; outputs in a chosen order.
  MilWriter w;
  auto latent = w.input("latent", DataType::float32, {1, 32});
  auto attn0 = w.input("attn0_cache", DataType::float32, {1, 512, 64});
  auto attn1 = w.input("attn1_cache", DataType::float32, {1, 512, 64});
  auto conv = w.input("conv0_prev", DataType::float32, {1, 8, 3});
  // No output passes this input on, yet it must still appear among the state shapes.
  auto extra = w.input("custom_state", DataType::float32, {1, 2});
  auto twin = w.input("twin_of_conv", DataType::float32, {1, 8, 3});
  auto audio = w.input("audio_source", DataType::float32, {1, 1, 1920});
  // Two outputs have the audio shape; the one declared first is expected to win.
  w.output("first_audio", audio, Shape{1, 1, 1920});
  w.output("second_audio", audio, Shape{1, 1, 1920});
  // var_210 is declared before var_97 and carries attn0, but pairing sees neither: it goes by
  // shape and number.
  w.output("var_210", attn0, Shape{1, 512, 64});
  w.output("var_97", attn1, Shape{1, 512, 64});
  // Has the same shape as conv0_prev, so it would be a candidate for that state if the equal name
  // did not take precedence.
  w.output("var_5", twin, Shape{1, 8, 3});
  w.output("conv0_prev", conv);
  w.output("echo", latent, Shape{1, 32});
  (void)extra;
  w.write(dir.path() / "mimi_decoder.mlmodelc");
  const auto model = coreml::MLModel::load(dir.path() / "mimi_decoder.mlmodelc");

  const auto keys = PocketTtsMimiKeys::discover(*model);
  EXPECT_EQ(keys.audioOutput, "first_audio");
  using Pair = PocketTtsMimiKeys::StatePair;
  // Within the [1, 512, 64] bucket the outputs are taken by number, 97 before 210, so attn0 gets
  // var_97; as text, var_210 would come first. custom_state and twin_of_conv get no pair, even
  // though var_5 is left over with a matching shape.
  EXPECT_EQ(keys.stateMapping, (std::vector<Pair>{{"attn0_cache", "var_97"},
                                                  {"attn1_cache", "var_210"},
                                                  {"conv0_prev", "conv0_prev"}}));
  // Seven inputs less latent leave six; being listed here does not depend on having a pair.
  EXPECT_EQ(keys.stateShapes.size(), 6u);  // audio_source, custom_state and twin_of_conv too
  EXPECT_EQ(keys.stateShapes.at("custom_state"), (Shape{1, 2}));
  EXPECT_EQ(keys.stateShapes.count("latent"), 0u);
  EXPECT_EQ(PocketTtsMimiKeys::canonicalStateOrder().size(), 24u);

  // One state input too many for its bucket; no audio output at all.
  const auto lopsided =
      describe({{"audio", {1, 1, 1920}}, {"out_1", {1, 4}}},
               {{"latent", {1, 32}}, {"res0_conv0_prev", {1, 4}}, {"res0_conv0_first", {1, 4}}});
  // Two state inputs share the shape [1, 4] but only out_1 has it, so one of them is left without
  // an output and the error names it.
  EXPECT_EQ(errorText([&] { PocketTtsMimiKeys::discover(lopsided); }),
            "PocketTTS Mimi decoder: no output of shape [1, 4] for state input 'res0_conv0_first'");
  // The two-dimensional [1, 1920] holds as many samples but is not accepted, because the shape
  // must match exactly.
  EXPECT_EQ(errorText([&] {
              PocketTtsMimiKeys::discover(describe({{"audio", {1, 1920}}}));
            }),
            "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

}  // namespace
}  // namespace pocket_model_keys_test
}  // namespace drovan
