/*
 * Tests the state that PocketTTS carries from step to step: the seeded random generator, the
 * key/value caches with their position counters, the prefill of those caches and the single flow
 * step. In place of real networks it writes tiny models whose outputs are simple sums and products
 * of their inputs, so the final cache and counter values show which calls were made and with what.
 * The plain tests cover the state's layout, restore, copy and bounds. The fixture tests then run
 * prefill and flow steps through loaded models, up to the limit of 512 positions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsGenerationState.h"
#include "TTS/PocketTTS/PocketTtsLayerKeys.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace pocket_generation_state_test {
namespace {

namespace S = PocketTtsSynthesizer;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using Shape = std::vector<std::int64_t>;

// The combined cache layout: axis 0 holds keys then values, followed by batch, 512 positions, and
// 16 × 64 = 1024 floats per position. The split layout drops axis 0 and uses two arrays instead.
const Shape kCombined{2, 1, 512, 16, 64};

// Turns the outcome of a call into text, so that success and failure can be compared in the same
// way. Only PocketTTSError is caught; any other exception escapes and fails the test.
std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& error) {
    return error.message();
  }
  return "no error";
}

// Keys of the test models: "cache_out<i>", "position_out<i>", and for the step model
// "transformer_out" and "eos".
PocketTtsLayerKeys testKeys(int layers, bool flowLM) {
  PocketTtsLayerKeys keys;
  for (int i = 0; i < layers; ++i) {
    keys.cacheKeys.push_back("cache_out" + std::to_string(i));
    keys.positionKeys.push_back("position_out" + std::to_string(i));
  }
  if (flowLM) {
    keys.transformerOut = "transformer_out";
    keys.eosLogit = "eos";
  }
  return keys;
}

// "cond_step": each cache plus the sum of the conditioning vector, position + 1.
// "cond_prefill": each cache × 1000 + valid_len (so the calls' lengths can be read back),
// position + valid_len.
void writeConditioner(const std::filesystem::path& folder, int layers, bool prefill) {
  MilWriter w;
  // The prefill model takes a fixed window of 256 vectors, so a shorter batch has to state its
  // real length in valid_len. The step model takes one vector at a time.
  auto conditioning =
      w.input("conditioning", DataType::float32, prefill ? Shape{1, 256, 1024} : Shape{1, 1, 1024});
  auto valid = prefill ? w.input("valid_len", DataType::float32, {1}) : mlmodel::Var{};
  // With no axes given, the reduction runs over all of them and leaves a single number, which the
  // step branch adds to every cache value.
  auto sum = w.op("reduce_sum", {{"x", conditioning}, {"keep_dims", MilWriter::b(false)}},
                  Out{DataType::float32, Shape{}});
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    auto cache = w.input("cache" + n, DataType::float32, kCombined);
    auto position = w.input("position" + n, DataType::float32, {1});
    if (prefill) {
      // Multiplying by 1000 moves earlier lengths three decimal digits to the left, so each call
      // adds its own group: 256 and then 44 reads as 256044.
      auto scaled = w.op("mul", {{"x", cache}, {"y", MilWriter::f(1000.0)}});
      w.output("cache_out" + n, w.op("add", {{"x", scaled}, {"y", valid}}), kCombined);
      w.output("position_out" + n, w.op("add", {{"x", position}, {"y", valid}}), Shape{1});
    } else {
      w.output("cache_out" + n, w.op("add", {{"x", cache}, {"y", sum}}), kCombined);
      w.output("position_out" + n, w.op("add", {{"x", position}, {"y", MilWriter::f(1.0)}}),
               Shape{1});
    }
  }
  w.write(folder);
}

// "flowlm_step": transformer_out = 2 × sequence, eos = position − 14 (so it crosses −4 at
// position 10), caches unchanged, position + 1; every output float16 when asked.
void writeFlowStep(const std::filesystem::path& folder, int layers, bool float16) {
  MilWriter w;
  auto sequence = w.input("sequence", DataType::float32, {1, 1, 1024});
  // Declared so that the model has this input; no output depends on it.
  w.input("bos_emb", DataType::float32, {32});
  // Leaves the value alone for float32 and wraps it in a cast for float16, so both versions of the
  // model compute the same thing.
  const auto cast = [&](mlmodel::Var v, const Shape& shape) {
    if (!float16) return v;
    return w.op("cast", {{"x", v}, {"dtype", MilWriter::s("fp16")}}, Out{DataType::float16, shape});
  };
  w.output("transformer_out",
           cast(w.op("mul", {{"x", sequence}, {"y", MilWriter::f(2.0)}}), {1, 1, 1024}),
           Shape{1, 1, 1024});
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    auto cache = w.input("cache" + n, DataType::float32, kCombined);
    auto position = w.input("position" + n, DataType::float32, {1});
    w.output("cache_out" + n, cast(w.op("identity", {{"x", cache}}), kCombined), kCombined);
    w.output("position_out" + n,
             cast(w.op("add", {{"x", position}, {"y", MilWriter::f(1.0)}}), {1}), Shape{1});
    // The end signal depends on one position only, so layer 0 provides it. It uses the counter
    // from before the step: the first call, at position 0, gives -14.
    if (i == 0) {
      w.output("eos", cast(w.op("sub", {{"x", position}, {"y", MilWriter::f(14.0)}}), {1}),
               Shape{1});
    }
  }
  w.write(folder);
}

class GenerationStateTest : public ::testing::Test {
 protected:
  // Writes a model into a folder of its own and loads it. Two models within one test need
  // different names, or they would share the folder.
  std::shared_ptr<coreml::MLModel> model(
      const std::string& name, const std::function<void(const std::filesystem::path&)>& write) {
    const auto folder = dir_.path() / (name + ".mlmodelc");
    write(folder);
    return coreml::MLModel::load(folder);
  }
  foundation::TemporaryDirectory dir_;
};

TEST(SeededRNGTest, MatchesIndependentBigIntegerReference) {
  // From a separate arbitrary-precision implementation of SplitMix64 seeding and xoshiro256**.
  const struct {
    std::uint64_t seed;
    std::vector<std::uint64_t> values;
  } cases[] = {
      {0, {0x99ec5f36cb75f2b4, 0xbf6e1f784956452a, 0x1a5f849d4933e6e0, 0x6aa594f1262d2d2c}},
      {42, {0x15780b2e0c2ec716, 0x6104d9866d113a7e, 0xae17533239e499a1, 0xecb8ad4703b360a1}},
      {~0ULL, {0x8f5520d52a7ead08, 0xc476a018caa1802d, 0x81de31c0d260469e, 0xbf658d7e065f3c2f}},
  };
  for (const auto& c : cases) {
    SeededRNG rng(c.seed);
    // The values are consecutive draws from one generator, so the order matters and one wrong
    // state update spoils the rest of the list.
    for (const auto expected : c.values) EXPECT_EQ(rng.next(), expected) << c.seed;
  }
  const struct {
    std::uint64_t seed;
    std::uint32_t bound;
    std::vector<std::uint32_t> values;
  } bounded[] = {
      {42, (1u << 24) + 1, {798407, 7147834, 3794073, 242528, 14871647, 96594}},
      {7, 3, {0, 0, 1, 0, 1, 2}},
      {7, 0xFFFFFFFF, {1324971609, 1330130129, 2502719893, 511734335, 2119435031, 3055651912}},
      // About half of all draws are rejected at this bound.
      {5,
       0x80000001,
       {2019417559, 607376579, 242419708, 1301406265, 958135001, 576924513, 1981081075,
        1984865752}},
  };
  for (const auto& c : bounded) {
    SeededRNG rng(c.seed);
    // A rejected draw uses up a value from the generator, so these lists also pin how many raw
    // draws each bounded number takes.
    for (const auto expected : c.values) EXPECT_EQ(rng.next(c.bound), expected) << c.bound;
  }
  // Two generators with the same seed must stay in step, which is what makes a generation
  // repeatable.
  SeededRNG a(99), b(99);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(1u << 20), b.next(1u << 20));
}

TEST(KVCacheStateTest, CapacityAllowsExactlyFiveHundredTwelvePositions) {
  const struct {
    std::int64_t position, additional;
    bool passes;
  } cases[] = {{511, 1, true},    {512, 0, true},  {0, 512, true}, {512, 1, false},
               {300, 213, false}, {513, 0, false}, {0, -1, false}};
  // The rule is that position plus request may not pass 512: 511 + 1 fits, 300 + 213 = 513 does
  // not. A position of 513 fails even when nothing more is requested, and a negative request is
  // refused although its sum would fit.
  for (const auto& c : cases) {
    const auto text = errorText([&] { S::checkKVCapacity(c.position, c.additional); });
    if (c.passes) {
      EXPECT_EQ(text, "no error") << c.position << "+" << c.additional;
    } else {
      EXPECT_EQ(text, "PocketTTS KV cache capacity exceeded: position " +
                          std::to_string(c.position) + ", requested " +
                          std::to_string(c.additional) + " additional position(s), capacity 512");
    }
  }
}

TEST(KVCacheStateTest, LayoutsNamesAndCounters) {
  for (const bool split : {false, true}) {
    const auto state = S::KVCacheState::makeEmpty(3, split);
    EXPECT_EQ(state.currentPosition(), 0);
    EXPECT_EQ(state.vCaches.has_value(), split);
    EXPECT_EQ(state.caches[2]->shape(), split ? Shape({1, 512, 16, 64}) : kCombined);
    S::InputMap inputs;
    // The state has three layers but only two are asked for, so the names stop at index 1. The
    // next check asks for four and must fail rather than read past the arrays.
    state.addInputs(inputs, 2);
    std::vector<std::string> names;
    for (const auto& [name, array] : inputs) names.push_back(name);
    const std::vector<std::string> expected =
        split ? std::vector<std::string>{"k_cache0",  "k_cache1", "position0",
                                         "position1", "v_cache0", "v_cache1"}
              : std::vector<std::string>{"cache0", "cache1", "position0", "position1"};
    // The expected lists are in alphabetical order because they follow the order in which the map
    // is walked.
    EXPECT_EQ(names, expected);
    S::InputMap tooMany;
    EXPECT_NE(errorText([&] { state.addInputs(tooMany, 4); }), "no error");
  }
  auto state = S::KVCacheState::makeEmpty(2, false);
  // Layer 0 still counts 0 while layer 1 now says 3. The current position is defined only when the
  // layers agree.
  static_cast<float*>(state.positions[1]->dataPointer())[0] = 3;
  EXPECT_EQ(errorText([&] { state.currentPosition(); }),
            "PocketTTS KV cache layer positions are inconsistent");
  state.positions.clear();
  EXPECT_EQ(errorText([&] { state.currentPosition(); }),
            "PocketTTS KV cache state has no position counters");
}

TEST(KVCacheStateTest, RestoredFromSnapshotPlacesKeysValuesAndOffsets) {
  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.cacheSeqLen = 3;
  for (int layer = 0; layer < 2; ++layer) {
    PocketTtsVoiceCacheSnapshot::LayerCache cache;
    // Each value encodes its layer and index, so a misplaced block shows up as a wrong number. All
    // of them are whole numbers small enough for a float to hold exactly.
    for (int i = 0; i < 2 * 3 * 1024; ++i) cache.cache.push_back(float(layer * 100000 + i));
    cache.offset = 7;  // the counter, which differs from cacheSeqLen
    snapshot.layers.push_back(cache);
  }
  // A snapshot packs 3 positions of keys and then 3 of values, whereas the model's cache has room
  // for 512 of each. Restoring must therefore copy two blocks to separate places and leave the
  // rest at zero.
  for (const bool split : {false, true}) {
    const auto state = S::KVCacheState::restored(snapshot, 2, split);
    EXPECT_EQ(state.currentPosition(), 7);
    const auto& keys = *state.caches[1];
    const auto& values = split ? *(*state.vCaches)[1] : keys;
    // In the combined array the values begin after 512 × 1024 key floats, however few positions
    // the snapshot fills; in the split layout they have an array of their own.
    const std::int64_t valueStart = split ? 0 : 512 * 1024;
    EXPECT_EQ(keys.number(0), 100000);
    EXPECT_EQ(keys.number(3 * 1024 - 1), 100000 + 3 * 1024 - 1);
    EXPECT_EQ(keys.number(3 * 1024), 0);  // position 3 is still empty
    // The first value float is number 3072 of the layer's data, directly after the 3 × 1024 key
    // floats.
    EXPECT_EQ(values.number(valueStart), 100000 + 3 * 1024);
    EXPECT_EQ(values.number(valueStart + 3 * 1024 - 1), 100000 + 6 * 1024 - 1);
    EXPECT_EQ(values.number(valueStart + 3 * 1024), 0);
  }
  auto shortLayer = snapshot;
  // One float fewer than 2 × 3 × 1024 = 6144. The count is checked exactly, not just as an upper
  // limit.
  shortLayer.layers[1].cache.pop_back();
  auto tooLong = snapshot;
  tooLong.cacheSeqLen = 513;
  const struct {
    PocketTtsVoiceCacheSnapshot snapshot;
    int layers;
    std::string message;
  } cases[] = {
      {snapshot, 3, "voice snapshot layer count 2 != model layer count 3"},
      {tooLong, 2, "voice snapshot seqLen 513 exceeds model capacity 512"},
      {shortLayer, 2, "voice snapshot layer 1 has 6143 floats, expected 6144"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText([&] { S::KVCacheState::restored(c.snapshot, c.layers, false); }),
              c.message);
  }
}

TEST(KVCacheStateTest, DeepCopyKeepsTypesAndBytesButNotStorage) {
  auto state = S::KVCacheState::makeEmpty(1, true);
  // The key cache becomes float16 while the value cache stays float32, so a copy that assumed one
  // element type would give wrong numbers.
  state.caches[0] = MLMultiArray::make({1, 512, 16, 64}, MLMultiArrayDataType::float16);
  // 524287 is the last element, 512 × 16 × 64 - 1, so a copy that stops early is noticed.
  static_cast<std::uint16_t*>(state.caches[0]->dataPointer())[524287] = coreml::floatToHalf(1.5f);
  static_cast<float*>((*state.vCaches)[0]->dataPointer())[5] = 2.5f;
  const auto copy = state.deepCopy();
  ASSERT_NE(copy.caches[0], state.caches[0]);
  EXPECT_EQ(copy.caches[0]->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(copy.caches[0]->number(524287), 1.5);
  EXPECT_EQ((*copy.vCaches)[0]->number(5), 2.5);
  // The original is changed after the copy was made; the copy's counter must still read 0.
  static_cast<float*>(state.positions[0]->dataPointer())[0] = 9;
  EXPECT_EQ(copy.currentPosition(), 0);
}

TEST(KVCacheStateTest, ArrayBuildersReadByElementTypeAndCheckBounds) {
  auto half = MLMultiArray::make({1, 1, 1024}, MLMultiArrayDataType::float16);
  auto* bits = static_cast<std::uint16_t*>(half->dataPointer());
  // Whole numbers from -3 to 3 are exact in half precision, so the results can be compared without
  // a tolerance.
  for (int i = 0; i < 1024; ++i) bits[i] = coreml::floatToHalf(float(i % 7) - 3.0f);
  // The result is float32 whatever the source type, and the shape goes from [1, 1, 1024] to [1,
  // 1024].
  const auto row = S::rowCopy(*half, 1024);
  EXPECT_EQ(row->shape(), Shape({1, 1024}));
  EXPECT_EQ(row->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(row->number(1023), float(1023 % 7) - 3.0f);
  EXPECT_NE(errorText([&] { S::rowCopy(*half, 1025); }), "no error");

  const std::vector<float> values{1, 2, 3, 4, 5};
  // Takes 2 values starting at index 3, which are 4 and 5. Starting at 4 would need a sixth value,
  // so that call must fail.
  const auto slice = S::conditioningArray(values, 3, 2);
  EXPECT_EQ(slice->shape(), Shape({1, 1, 2}));
  EXPECT_EQ(slice->number(1), 5);
  EXPECT_NE(errorText([&] { S::conditioningArray(values, 4, 2); }), "no error");
}

TEST_F(GenerationStateTest, BatchedPrefillSendsTwoHundredFiftySixThenTheRest) {
  const auto prefill = model("prefill", [](const auto& f) { writeConditioner(f, 2, true); });
  const auto step = model("step", [](const auto& f) { writeConditioner(f, 2, false); });
  const auto prefillKeys = testKeys(2, false);
  const auto stepKeys = testKeys(2, false);
  // 300 vectors do not fit into one window of 256, so they go out as 256 and then 44.
  std::vector<std::vector<float>> text(300, std::vector<float>(1024, 0.0f));
  oslog::LogCapture capture;
  // There is neither a voice nor a begin vector, so the position comes from the text alone.
  const auto state = S::prefillKVCache(PocketTtsVoiceData{}, text, std::nullopt, *step, stepKeys,
                                       prefill.get(), &prefillKeys, true);
  EXPECT_EQ(state.currentPosition(), 300);
  // Every cache value went through (0 × 1000 + 256) × 1000 + 44.
  EXPECT_EQ(state.caches[1]->number(12345), 256044);
  // Other records may be captured too, so the message is searched for and not expected at a fixed
  // place.
  bool logged = false;
  for (const auto& record : capture.records()) {
    logged |= record.message == "KV cache prefilled to position 300";
  }
  EXPECT_TRUE(logged);
}

TEST_F(GenerationStateTest, ClonedVoiceFillsBeginVectorAndPromptFrames) {
  const auto prefill = model("prefill", [](const auto& f) { writeConditioner(f, 1, true); });
  const auto step = model("step", [](const auto& f) { writeConditioner(f, 1, false); });
  // Both models name their outputs alike, so one set of keys serves for the two.
  const auto keys = testKeys(1, false);
  PocketTtsVoiceData voice;
  voice.promptLength = 125;
  voice.audioPrompt.assign(125 * 1024, 0.001f);
  const std::vector<float> bos(1024, 0.5f);
  const std::vector<std::vector<float>> text(2, std::vector<float>(1024, 0.25f));

  const auto batched = S::prefillKVCache(voice, text, bos, *step, keys, prefill.get(), &keys, true);
  // One begin vector, 125 prompt frames and 2 text vectors make 128.
  EXPECT_EQ(batched.currentPosition(), 128);
  // Voice and text are sent separately even though all 128 vectors would fit into one window: 126
  // × 1000 + 2.
  EXPECT_EQ(batched.caches[0]->number(0), 126002);  // one call of 126, then one of 2

  // Step path: the cache gathers the sum of every vector sent.
  PocketTtsVoiceData shortVoice;
  shortVoice.promptLength = 4;
  shortVoice.audioPrompt.assign(5 * 1024, 0.125f);  // longer than needed: only 4 frames go
  // The prefill model is passed in as well, but the last argument selects the one-by-one path. The
  // position becomes 1 + 4 + 2 = 7.
  const auto stepped =
      S::prefillKVCache(shortVoice, text, bos, *step, keys, prefill.get(), &keys, false);
  EXPECT_EQ(stepped.currentPosition(), 7);
  // A vector of 1024 equal floats sums to 1024 times its value: 512 for the begin vector, 128 for
  // each prompt frame and 256 for each text vector, 1536 in total. A fifth prompt frame would add
  // another 128.
  EXPECT_EQ(stepped.caches[0]->number(77), 512 + 4 * 128 + 2 * 256);

  auto tooShort = voice;
  // Dropping one frame leaves 124 × 1024 = 126976 floats, too few for the stated 125 frames. Too
  // many are accepted, as shown above; too few are not.
  tooShort.audioPrompt.resize(124 * 1024);
  const struct {
    PocketTtsVoiceData voice;
    std::optional<std::vector<float>> bos;
    std::string message;
  } cases[] = {
      {voice, std::nullopt,
       "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
       "language pack to get constants_bin/bos_before_voice.bin."},
      {voice, std::vector<float>(1023), "bos_before_voice has 1023 floats, expected 1024"},
      {tooShort, bos, "voice audio prompt holds 126976 floats, expected 125 frames of 1024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText([&] {
                S::prefillKVCache(c.voice, {}, c.bos, *step, keys, nullptr, nullptr, false);
              }),
              c.message);
  }
  // A shipped voice needs no begin vector; an empty voice and no text calls nothing.
  PocketTtsVoiceData shipped;
  shipped.cacheSnapshot.emplace();
  shipped.cacheSnapshot->cacheSeqLen = 1;
  // One position of keys and values is 2048 floats, with the counter at 1. The two text vectors
  // then bring it to 3.
  shipped.cacheSnapshot->layers.push_back({std::vector<float>(2048, 1.0f), 1});
  EXPECT_EQ(S::prefillKVCache(shipped, text, std::nullopt, *step, keys, nullptr, nullptr, false)
                .currentPosition(),
            3);
  EXPECT_EQ(S::prefillKVCache({}, {}, std::nullopt, *step, keys, nullptr, nullptr, false)
                .currentPosition(),
            0);
}

TEST_F(GenerationStateTest, FlowStepReadsOutputsOfEitherPrecisionUpToCapacity) {
  for (const bool float16 : {false, true}) {
    const auto flow =
        model(float16 ? "flow16" : "flow32", [&](const auto& f) { writeFlowStep(f, 2, float16); });
    const auto keys = testKeys(2, true);
    // The caches start as float32. After a step the state holds the arrays the model returned, so
    // with the float16 model the later steps feed float16 arrays back in.
    auto state = S::KVCacheState::makeEmpty(2, false);
    std::vector<float> input(1024);
    // Multiples of 0.5 up to 2, and their doubles, are exact in float16, so both precisions must
    // give equal results.
    for (int i = 0; i < 1024; ++i) input[i] = float(i % 5) * 0.5f;
    const auto sequence = S::conditioningArray(input, 0, 1024);
    const auto bos = S::zeroedFloatArray({32}).first;
    std::vector<float> eos;
    for (int i = 0; i < 12; ++i) {
      const auto result = S::runFlowLMStep(sequence, bos, *flow, state, keys);
      eos.push_back(result.eosLogit);
      const auto row = S::rowCopy(*result.transformerOut, 1024);
      ASSERT_EQ(row->number(1023), input[1023] * 2) << float16;
    }
    // Step i runs at position i and returns i - 14, so the value reaches -4 at index 10. This also
    // shows that the counter moves on by one with each step.
    EXPECT_EQ(eos[9], -5.0f);
    EXPECT_EQ(eos[10], -4.0f);
    EXPECT_EQ(eos[11], -3.0f);
    EXPECT_EQ(state.currentPosition(), 12);
    EXPECT_EQ(state.caches[0]->dataType(),
              float16 ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);

    // Position 511 takes one more step, 512 none.
    for (auto& position : state.positions) {
      // The counters are replaced by new float32 arrays before being written through a float
      // pointer, because the float16 model has left half-precision arrays in their place.
      position = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
      static_cast<float*>(position->dataPointer())[0] = 511;
    }
    S::runFlowLMStep(sequence, bos, *flow, state, keys);
    // The step before took the last free position, so the capacity check must refuse this one.
    EXPECT_EQ(errorText([&] { S::runFlowLMStep(sequence, bos, *flow, state, keys); }),
              "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional "
              "position(s), capacity 512");
  }
  const auto flow = model("flow", [](const auto& f) { writeFlowStep(f, 1, false); });
  auto state = S::KVCacheState::makeEmpty(1, false);
  const auto sequence = S::zeroedFloatArray({1, 1, 1024}).first;
  const auto bos = S::zeroedFloatArray({32}).first;
  // The keys are copied for each case below, so only one name is wrong at a time.
  auto noEos = testKeys(1, true);
  // An absent key is a fault in the keys themselves and gets a message of its own, unlike a key
  // that is present but names no output.
  noEos.eosLogit.reset();
  EXPECT_EQ(errorText([&] { S::runFlowLMStep(sequence, bos, *flow, state, noEos); }),
            "flowlm_step layer keys missing transformer/eos outputs");
  auto wrongCache = testKeys(1, true);
  wrongCache.cacheKeys[0] = "nothing";
  EXPECT_EQ(errorText([&] { S::runFlowLMStep(sequence, bos, *flow, state, wrongCache); }),
            "Missing flowlm_step cache output: nothing");
  auto wrongOut = testKeys(1, true);
  // The transformer message does not quote the missing name, whereas the cache message does.
  wrongOut.transformerOut = "absent";
  EXPECT_EQ(errorText([&] { S::runFlowLMStep(sequence, bos, *flow, state, wrongOut); }),
            "Missing flowlm_step transformer output");
}

}  // namespace
}  // namespace pocket_generation_state_test
}  // namespace drovan
