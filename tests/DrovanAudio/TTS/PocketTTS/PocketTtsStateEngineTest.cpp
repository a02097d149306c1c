/*
 * Checks the engine that keeps a PocketTTS key/value cache inside model state. A tiny two-function
 * model is written to disk, loaded once per function and wrapped in an engine, and its arithmetic
 * is chosen so that the values it was fed can be read back from state and outputs. The static
 * helpers for strides, buffer copies and half-precision snapshots are tested without a model. The
 * engine tests then prefill, generate, snapshot, reset and restore, following the position that
 * every step depends on, up to the capacity of 512.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsStateEngine.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"
#include "coreml/Float16.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace pocket_state_engine_test {
namespace {

using Engine = PocketTtsStateEngine;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using Shape = std::vector<std::int64_t>;

// One cache buffer: 512 positions of 16 × 64 = 1024 values, 524288 in all.
const Shape kBuffer{1, 512, 16, 64};

// StateError is caught separately and shown as its numeric case plus the buffer name. The tests
// below get 0 for a wrong element count and 1 for a wrong type or rank.
std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& error) {
    return error.message();
  } catch (const Engine::StateError& error) {
    return "StateError " + std::to_string(static_cast<int>(error.errorCase())) + " " + error.name();
  }
  return "no error";
}

// "prefill" turns k_cache0 into 2 × k_cache0 + valid_len (so the calls' lengths can be read
// back from the state) and, when asked, reports new_position = position + valid_len + 1000;
// "generate" gives latent_final = sequence + latent_init and is_eos = position − 14.
void writeStateModel(const std::filesystem::path& folder, int layers, bool newPosition) {
  MilWriter w;
  w.function("prefill");
  // Both functions declare the same states under the same names and in the same order, so each
  // call to this lambda repeats the whole list for the function being written.
  const auto states = [&] {
    std::vector<mlmodel::Var> all;
    for (int i = 0; i < layers; ++i) {
      all.push_back(w.state("k_cache" + std::to_string(i), DataType::float16, kBuffer));
      all.push_back(w.state("v_cache" + std::to_string(i), DataType::float16, kBuffer));
    }
    return all;
  };
  {
    auto s = states();
    w.input("conditioning", DataType::float32, {1, 256, 1024});
    auto valid = w.input("valid_len", DataType::float32, {1});
    auto position = w.input("position", DataType::float32, {1});
    auto current = w.op("read_state", {{"input", s[0]}}, Out{DataType::float16, kBuffer});
    auto doubled = w.op("add", {{"x", current}, {"y", current}}, Out{DataType::float16, kBuffer});
    // The state holds half floats, so valid_len is cast before it can be added to the buffer.
    auto validHalf = w.op("cast", {{"x", valid}, {"dtype", MilWriter::s("fp16")}},
                          Out{DataType::float16, Shape{1}});
    auto next = w.op("add", {{"x", doubled}, {"y", validHalf}}, Out{DataType::float16, kBuffer});
    w.op("coreml_update_state", {{"state", s[0]}, {"value", next}},
         Out{DataType::float16, kBuffer});
    if (newPosition) {
      auto moved = w.op("add", {{"x", position}, {"y", valid}});
      w.output("new_position", w.op("add", {{"x", moved}, {"y", MilWriter::f(1000.0)}}), Shape{1});
    } else {
      // Without new_position the engine has to advance the position by itself; this output under
      // another name leaves it nothing to adopt.
      w.output("seen", valid, Shape{1});
    }
  }
  w.function("generate");
  {
    states();
    auto sequence = w.input("sequence", DataType::float32, {1, 1, 32});
    auto noise = w.input("latent_init", DataType::float32, {1, 32});
    auto position = w.input("position", DataType::float32, {1});
    auto flat = w.op("reshape", {{"x", sequence}, {"shape", MilWriter::ints({1, 32})}});
    w.output("latent_final", w.op("add", {{"x", flat}, {"y", noise}}), Shape{1, 32});
    // Feeding the position back through is_eos lets a test see which position the engine passed
    // in.
    w.output("is_eos", w.op("sub", {{"x", position}, {"y", MilWriter::f(14.0)}}), Shape{1});
  }
  w.write(folder);
}

class StateEngineTest : public ::testing::Test {
 protected:
  Engine engine(int layers, bool newPosition) {
    // The name encodes both arguments, so engines of different shape within one test do not
    // overwrite each other's model.
    const auto folder =
        dir_.path() / ("state" + std::to_string(layers) + (newPosition ? "p" : "") + ".mlmodelc");
    writeStateModel(folder, layers, newPosition);
    // A function is chosen at load time through the configuration, so the same folder is loaded
    // twice, once for each function.
    const auto load = [&](const std::string& function) {
      auto configuration = std::make_shared<coreml::MLModelConfiguration>();
      configuration->functionName = function;
      return coreml::MLModel::load(folder, configuration);
    };
    return Engine(PocketTtsStateModels{load("prefill"), load("generate")}, layers);
  }
  foundation::TemporaryDirectory dir_;
};

// Strides must equal the row-major ones exactly: 64, then 16 × 64 = 1024, then 512 × 1024 =
// 524288. The second case differs only in the dimension of size 1, where the stride never moves an
// address, and is still rejected. A list of another length is not contiguous, while an empty shape
// with empty strides is.
TEST(StateEngineStridesTest, ContiguityIsTheExactRowMajorStrides) {
  const struct {
    Shape shape, strides;
    bool contiguous;
  } cases[] = {
      {{1, 512, 16, 64}, {524288, 1024, 64, 1}, true},
      {{1, 512, 16, 64}, {1024, 1024, 64, 1}, false},
      {{2, 3}, {3, 1}, true},
      {{2, 3}, {1, 2}, false},
      {{2, 3}, {3}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Engine::hasContiguousStrides(c.shape, c.strides), c.contiguous);
  }
}

TEST(StateEngineBuffersTest, StridedBuffersAreWrittenAndReadInElementOrder) {
  // A [1, 2, 3, 2] view whose last two dimensions are transposed in storage.
  std::vector<std::uint16_t> storage(12, 0xFFFF);
  // Element (0, a, b, c) lives at 6a + b + 3c. The second value, (0, 0, 0, 1), therefore lands in
  // slot 3, and the third, (0, 0, 1, 0), in slot 1. A plain memory copy would fail the comparison
  // below.
  const auto view = MLMultiArray::make(storage.data(), {1, 2, 3, 2}, MLMultiArrayDataType::float16,
                                       {12, 6, 1, 3});
  std::vector<std::uint16_t> values(12);
  for (std::uint16_t i = 0; i < 12; ++i) values[i] = i;
  Engine::writeStateBuffer(*view, "k_cache0", values);
  EXPECT_EQ(storage, std::vector<std::uint16_t>({0, 2, 4, 1, 3, 5, 6, 8, 10, 7, 9, 11}));
  EXPECT_EQ(Engine::readStateBuffer(*view, "k_cache0"), values);

  const auto floats = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
  EXPECT_EQ(errorText([&] { Engine::writeStateBuffer(*floats, "v_cache3", values); }),
            "StateError 1 v_cache3");
  EXPECT_EQ(errorText([&] {
              // Eleven values for twelve elements are refused as a count mismatch.
              Engine::writeStateBuffer(*view, "k_cache0", {values.data(), 11});
            }),
            "StateError 0 k_cache0");
  // The type is right and the element count is still 12, so only the rank of 2 can be the reason
  // for the error.
  const auto rank2 =
      MLMultiArray::make(storage.data(), {3, 4}, MLMultiArrayDataType::float16, {1, 3});
  EXPECT_EQ(errorText([&] { Engine::readStateBuffer(*rank2, "k_cache1"); }),
            "StateError 1 k_cache1");
}

TEST(StateEngineSnapshotTest, ShippedSnapshotConvertsToHalfWithFirstOffset) {
  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.cacheSeqLen = 2;
  for (int layer = 0; layer < 2; ++layer) {
    PocketTtsVoiceCacheSnapshot::LayerCache cache;
    // With two positions a layer has 2 × 2 × 1024 = 4096 floats: the first 2048 are keys and the
    // rest values. The values thus begin at 1 + 2048/4096 = 1.5, which is checked below.
    for (int i = 0; i < 4096; ++i) cache.cache.push_back(1.0f + float(i) / 4096.0f);
    cache.offset = 40 + layer;
    snapshot.layers.push_back(cache);
  }
  const auto converted = Engine::makeFp16Snapshot(snapshot, 2);
  // The position comes from the first layer's offset, not from the second layer's 41 and not from
  // the sequence length of 2.
  EXPECT_EQ(converted.position, 40);
  ASSERT_EQ(converted.kBuffers.size(), 2u);
  EXPECT_EQ(converted.kBuffers[1].size(), 524288u);
  // Rounded to nearest even: 1 + 1/4096 is below half a binary16 step above 1.
  EXPECT_EQ(converted.kBuffers[1][1], coreml::floatToHalf(1.0f));
  EXPECT_EQ(converted.kBuffers[1][2047], coreml::floatToHalf(1.0f + 2047.0f / 4096.0f));
  EXPECT_EQ(converted.vBuffers[0][0], coreml::floatToHalf(1.5f));
  // Index 2048 is the first one past the two filled positions; the rest of the 512 stays zero.
  EXPECT_EQ(converted.kBuffers[0][2048], 0);
  EXPECT_EQ(converted.vBuffers[0][2048], 0);

  // Bit patterns numpy's float32 → float16 cast gives (ties to even, overflow, subnormals).
  const std::vector<float> tricky{2049.0f,       2051.0f,       65504.0f, 65519.0f, 65520.0f, 1e-8f,
                                  2.9802322e-8f, 2.9802326e-8f, -0.0f,    0.1f,     -3.14159f};
  const std::vector<std::uint16_t> numpyBits{0x6800, 0x6802, 0x7bff, 0x7bff, 0x7c00, 0x0,
                                             0x0,    0x1,    0x8000, 0x2e66, 0xc248};
  PocketTtsVoiceCacheSnapshot exact;
  exact.cacheSeqLen = 1;
  exact.layers.resize(1);
  exact.layers[0].cache.assign(2048, 0.0f);
  // With one position the values start at index 1024, so these numbers become the first eleven of
  // vBuffers[0].
  std::copy(tricky.begin(), tricky.end(), exact.layers[0].cache.begin() + 1024);
  const auto rounded = Engine::makeFp16Snapshot(exact, 1);
  EXPECT_EQ(
      std::vector<std::uint16_t>(rounded.vBuffers[0].begin(), rounded.vBuffers[0].begin() + 11),
      numpyBits);

  // Layers without cache data are accepted: the buffers are all zero, and the position still comes
  // from the first layer.
  PocketTtsVoiceCacheSnapshot empty;
  empty.layers.resize(2);
  empty.layers[0].offset = 3;
  const auto zeros = Engine::makeFp16Snapshot(empty, 2);
  EXPECT_EQ(zeros.position, 3);
  EXPECT_EQ(zeros.vBuffers[1], std::vector<std::uint16_t>(524288, 0));

  auto tooLong = snapshot;
  // The layers do not hold enough floats for 600 positions either, yet the capacity is what gets
  // reported, so it is checked before the layer sizes.
  tooLong.cacheSeqLen = 600;
  auto shortLayer = snapshot;
  shortLayer.layers[0].cache.resize(10);
  EXPECT_EQ(errorText([&] { Engine::makeFp16Snapshot(snapshot, 3); }),
            "voice snapshot layer count 2 != model layer count 3");
  EXPECT_EQ(errorText([&] { Engine::makeFp16Snapshot(tooLong, 2); }),
            "voice snapshot seqLen 600 exceeds capacity 512");
  EXPECT_EQ(errorText([&] { Engine::makeFp16Snapshot(shortLayer, 2); }),
            "voice snapshot layer 0 has 10 floats, expected 4096");
}

TEST_F(StateEngineTest, PrefillGenerateSnapshotAndRestore) {
  auto plain = engine(2, false);
  const std::vector<float> embeddings(300 * 1024, 0.5f);
  plain.prefill(embeddings, 300);
  EXPECT_EQ(plain.position(), 300);
  const auto taken = plain.snapshot();
  // (2 × 0 + 256) × 2 + 44: two calls of 256 and 44 vectors.
  EXPECT_EQ(coreml::halfToFloat(taken.kBuffers[0][524287]), 556.0f);
  EXPECT_EQ(coreml::halfToFloat(taken.vBuffers[0][0]), 0.0f);

  // The noise is longer than needed; only its first 32 values count, giving 1 + 0.25.
  std::vector<float> previous(32, 1.0f), noise(40, 0.25f);
  const auto [latent, eos] = plain.generate(previous, noise);
  EXPECT_EQ(latent, std::vector<float>(32, 1.25f));
  // The model saw position 300, since 300 − 14 = 286. The engine moves on to 301 only after the
  // call.
  EXPECT_EQ(eos, 286.0f);
  EXPECT_EQ(plain.position(), 301);

  plain.reset();
  EXPECT_EQ(plain.position(), 0);
  EXPECT_EQ(plain.snapshot().kBuffers[0], std::vector<std::uint16_t>(524288, 0));
  // A restore brings back both the buffers and the position, so generation can start again from
  // the same voice without another prefill.
  plain.restore(taken);
  EXPECT_EQ(plain.position(), 300);
  EXPECT_EQ(plain.snapshot().kBuffers, taken.kBuffers);

  auto shortSnapshot = taken;
  // One missing value, and then a whole missing layer, are both refused, and the position is still
  // 300 afterwards.
  shortSnapshot.kBuffers[0].pop_back();
  EXPECT_EQ(errorText([&] { plain.restore(shortSnapshot); }), "StateError 0 k_cache0");
  shortSnapshot.kBuffers.resize(1);
  EXPECT_NE(errorText([&] { plain.restore(shortSnapshot); }), "no error");
  EXPECT_EQ(plain.position(), 300);

  // The model's own position wins when it reports one.
  auto reporting = engine(1, true);
  reporting.prefill(std::vector<float>(1024, 1.0f), 1);
  // 0 + 1 + 1000 = 1001 is taken over as reported, although it lies beyond the 512 positions of
  // the cache.
  EXPECT_EQ(reporting.position(), 1001);
}

TEST_F(StateEngineTest, GenerateStopsAtCapacity) {
  auto full = engine(1, false);
  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.layers.resize(1);
  // An offset alone, without cache data, places the engine at 511, so exactly one step is left.
  snapshot.layers[0].offset = 511;
  full.restore(Engine::makeFp16Snapshot(snapshot, 1));
  const std::vector<float> frame(32, 0.0f);
  full.generate(frame, frame);
  EXPECT_EQ(errorText([&] { full.generate(frame, frame); }),
            "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional "
            "position(s), capacity 512");
  // The refused step must not move the position, and a prefill of a single vector is turned away
  // as well once the cache is full.
  EXPECT_EQ(full.position(), 512);
  EXPECT_NE(errorText([&] { full.prefill(std::vector<float>(1024), 1); }), "no error");
}

}  // namespace
}  // namespace pocket_state_engine_test
}  // namespace drovan
