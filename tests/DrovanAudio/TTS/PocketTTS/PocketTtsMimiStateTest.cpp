/*
 * Checks how the state tensors of a Mimi decoder are loaded from disk and carried from one decoded
 * frame to the next. The tests write tiny decoders whose audio is a plain sum of the latent and
 * the state, so each expected sample can be worked out by hand. The usual path is to write initial
 * state files, load them with loadInitial, then call decodeMimiFrame repeatedly with the same
 * state object, which it updates in place. PocketTtsMimiKeys ties the two together: its shapes
 * drive the loading and its mapping says which output replaces which state tensor.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsMimiKeys.h"
#include "TTS/PocketTTS/PocketTtsMimiState.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace pocket_mimi_state_test {
namespace {

namespace S = PocketTtsSynthesizer;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using Shape = std::vector<std::int64_t>;

// Catches PocketTTSError alone, so a failure expected through this helper must be of that type;
// another exception escapes and fails the test.
std::string errorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const PocketTTSError& error) {
    return error.message();
  }
  return "no error";
}

// Raw floats in memory order with no header, 4 bytes each, so {1, 2, 3} becomes 12 bytes. The size
// tests below depend on this exact length.
std::string floatBytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// A decoder whose samples are all sum(latent) + sum("conv0_prev") and whose state output
// "conv0_next" is "conv0_prev" + 1; `samples` sets the audio length, float16 every output's type.
void writeDecoder(const std::filesystem::path& folder, std::int64_t samples, bool float16,
                  bool withState = true) {
  MilWriter w;
  auto latent = w.input("latent", DataType::float32, {1, 32});
  auto total = w.op("reduce_sum", {{"x", latent}, {"keep_dims", MilWriter::b(false)}},
                    Out{DataType::float32, Shape{}});
  // Converts only at the outputs, so the sums run in float32 in both variants and the inputs stay
  // float32 too.
  const auto cast = [&](mlmodel::Var v, const Shape& shape) {
    if (!float16) return v;
    return w.op("cast", {{"x", v}, {"dtype", MilWriter::s("fp16")}}, Out{DataType::float16, shape});
  };
  if (withState) {
    auto state = w.input("conv0_prev", DataType::float32, {1, 4});
    auto stateSum = w.op("reduce_sum", {{"x", state}, {"keep_dims", MilWriter::b(false)}},
                         Out{DataType::float32, Shape{}});
    total = w.op("add", {{"x", total}, {"y", stateSum}}, Out{DataType::float32, Shape{}});
    // Adding 1 to each of the 4 values raises the state's sum by 4 per frame, which makes a state
    // that was not carried over visible in the audio.
    w.output("conv0_next", cast(w.op("add", {{"x", state}, {"y", MilWriter::f(1.0)}}), {1, 4}),
             Shape{1, 4});
  }
  // The zeros give the audio its shape: adding the scalar total broadcasts it, so the first and
  // last samples are equal.
  auto zeros =
      w.constant(std::vector<float>(static_cast<std::size_t>(samples), 0.0f), {1, 1, samples});
  w.output("audio", cast(w.op("add", {{"x", zeros}, {"y", total}}), {1, 1, samples}),
           Shape{1, 1, samples});
  w.write(folder);
}

// Built by hand to match writeDecoder, and returned by value so that a test can break one entry in
// its own copy.
PocketTtsMimiKeys decoderKeys() {
  PocketTtsMimiKeys keys;
  keys.audioOutput = "audio";
  keys.stateMapping = {{"conv0_prev", "conv0_next"}};
  keys.stateShapes = {{"conv0_prev", {1, 4}}};
  return keys;
}

class MimiStateTest : public ::testing::Test {
 protected:
  // The folder layout and the .bin suffix are what loadInitial looks for under the directory it is
  // given; the file name is the state's input name.
  void writeInitialState(const std::string& name, const std::string& bytes) {
    const auto folder = dir_.path() / "constants_bin" / "mimi_init_state";
    std::filesystem::create_directories(folder);
    foundation::FileManager::writeAtomically(folder / (name + ".bin"), bytes);
  }
  std::shared_ptr<coreml::MLModel> decoder(std::int64_t samples, bool float16,
                                           bool withState = true) {
    // The name encodes the parameters, for example dec1920hs.mlmodelc for float16 with state, so
    // different decoders in one test do not overwrite each other.
    const auto folder = dir_.path() / ("dec" + std::to_string(samples) + (float16 ? "h" : "f") +
                                       (withState ? "s" : "") + ".mlmodelc");
    writeDecoder(folder, samples, float16, withState);
    return coreml::MLModel::load(folder);
  }
  foundation::TemporaryDirectory dir_;
};

TEST_F(MimiStateTest, InitialStateTakesOnlyFilesOfExactSize) {
  // The expected file sizes are 16 bytes for a and b, 12 for c, and 4 for d, whose empty shape is
  // a scalar holding one value.
  const std::map<std::string, Shape> shapes{{"a", {1, 4}}, {"b", {2, 2}}, {"c", {3}}, {"d", {}}};
  // No folder at all: every buffer starts at zero.
  for (const auto& [name, tensor] : S::MimiState::loadInitial(dir_.path(), shapes).tensors) {
    EXPECT_EQ(tensor->toFloats(), std::vector<float>(tensor->count(), 0.0f)) << name;
  }
  writeInitialState("a", floatBytes({1, 2, 3, 4}));
  writeInitialState("b", floatBytes({1, 2, 3}));     // one float short
  writeInitialState("c", floatBytes({1, 2, 3, 4}));  // one float too many
  writeInitialState("d", floatBytes({9}));
  const auto state = S::MimiState::loadInitial(dir_.path(), shapes);
  EXPECT_EQ(state.tensors.at("a")->toFloats(), std::vector<float>({1, 2, 3, 4}));
  EXPECT_EQ(state.tensors.at("a")->shape(), Shape({1, 4}));
  // A file of the wrong size is ignored as a whole: b has 12 of 16 bytes, yet its first three
  // values are not kept.
  EXPECT_EQ(state.tensors.at("b")->toFloats(), std::vector<float>(4, 0.0f));
  EXPECT_EQ(state.tensors.at("c")->toFloats(), std::vector<float>(3, 0.0f));
  EXPECT_EQ(state.tensors.at("d")->toFloats(), std::vector<float>({9}));
  // A negative dimension is an error, unlike a missing or wrongly sized file, which falls back to
  // zeros.
  EXPECT_EQ(errorText([&] {
              S::MimiState::loadInitial(dir_.path(), {{"e", {1, -1}}});
            }),
            "Mimi state 'e' has a negative dimension");
}

TEST_F(MimiStateTest, ZeroDimensionStoresAnEmptyTensorAndGoesOn) {
  // A file beside the empty buffer is not read into it; the names after it still load.
  writeInitialState("a_empty", floatBytes({1, 2, 3, 4}));
  // Sorts after a_empty, so it shows that loading does not stop at the empty tensor.
  writeInitialState("b_full", floatBytes({5, 6}));
  const auto state =
      S::MimiState::loadInitial(dir_.path(), {{"a_empty", {1, 0, 4}}, {"b_full", {1, 2}}});
  ASSERT_EQ(state.tensors.size(), 2u);
  const auto& empty = state.tensors.at("a_empty");
  EXPECT_EQ(empty->shape(), Shape({1, 0, 4}));
  // 1 * 0 * 4 = 0 elements, while the shape keeps its three dimensions.
  EXPECT_EQ(empty->count(), 0);
  EXPECT_EQ(empty->dataType(), coreml::MLMultiArrayDataType::float32);
  EXPECT_EQ(state.tensors.at("b_full")->toFloats(), std::vector<float>({5, 6}));
}

TEST_F(MimiStateTest, EmptyStateTensorIsCarriedThroughDecodes) {
  // A decoder with a layer that keeps no history: its [1, 0, 4] state comes back unchanged.
  MilWriter w;
  auto latent = w.input("latent", DataType::float32, {1, 32});
  auto cache = w.input("cache_prev", DataType::float32, {1, 0, 4});
  auto total = w.op("reduce_sum", {{"x", latent}, {"keep_dims", MilWriter::b(false)}},
                    Out{DataType::float32, Shape{}});
  // The input is passed straight to the output, so the decoder returns a tensor with no elements
  // under the mapped name.
  w.output("cache_next", cache, Shape{1, 0, 4});
  auto zeros = w.constant(std::vector<float>(1920, 0.0f), {1, 1, 1920});
  w.output("audio", w.op("add", {{"x", zeros}, {"y", total}}), Shape{1, 1, 1920});
  const auto folder = dir_.path() / "empty_state.mlmodelc";
  w.write(folder);
  const auto model = coreml::MLModel::load(folder);
  PocketTtsMimiKeys keys;
  keys.audioOutput = "audio";
  keys.stateMapping = {{"cache_prev", "cache_next"}};
  keys.stateShapes = {{"cache_prev", {1, 0, 4}}};
  auto state = S::MimiState::loadInitial(dir_.path(), keys.stateShapes);
  // The second round matters: it feeds back the empty tensor that the first decode stored.
  for (int frame = 0; frame < 2; ++frame) {
    const auto samples = S::decodeMimiFrame(std::vector<float>(32, 0.5f), state, *model, keys);
    ASSERT_EQ(samples.size(), 1920u);
    // 32 latent values of 0.5 sum to 16, and the empty cache adds nothing.
    EXPECT_EQ(samples.back(), 16.0f);
    EXPECT_EQ(state.tensors.at("cache_prev")->shape(), Shape({1, 0, 4}));
    EXPECT_EQ(state.tensors.at("cache_prev")->count(), 0);
  }
}

TEST_F(MimiStateTest, StateIsCarriedFromFrameToFrameInEitherPrecision) {
  writeInitialState("conv0_prev", floatBytes({1, 2, 3, 4}));
  for (const bool float16 : {false, true}) {
    const auto model = decoder(1920, float16);
    // Reloaded for each precision, so both runs start from {1, 2, 3, 4} and not from where the
    // previous one ended.
    auto state = S::MimiState::loadInitial(dir_.path(), decoderKeys().stateShapes);
    const auto untouched = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::float32);
    state.tensors["unmapped"] = untouched;
    const std::vector<float> latent(40, 0.25f);  // only the first 32 are sent
    for (int frame = 0; frame < 3; ++frame) {
      const auto samples = S::decodeMimiFrame(latent, state, *model, decoderKeys());
      ASSERT_EQ(samples.size(), 1920u);
      // The latent gives 32 * 0.25 = 8 and the initial state 1 + 2 + 3 + 4 = 10, so the frames
      // hold 18, 22 and 26. These are small whole numbers that float16 represents exactly, so no
      // tolerance is needed.
      EXPECT_EQ(samples.front(), 8 + 10 + 4 * frame) << float16;
      EXPECT_EQ(samples.back(), 8 + 10 + 4 * frame) << float16;
    }
    EXPECT_EQ(state.tensors.at("conv0_prev")->toFloats(), std::vector<float>({4, 5, 6, 7}));
    // The stored state takes the type of the decoder's output. In the float16 run the second and
    // third frames therefore feed a float16 tensor to an input declared as float32.
    EXPECT_EQ(
        state.tensors.at("conv0_prev")->dataType(),
        float16 ? coreml::MLMultiArrayDataType::float16 : coreml::MLMultiArrayDataType::float32);
    // A tensor that the mapping does not name must remain the same object, neither replaced nor
    // dropped.
    EXPECT_EQ(state.tensors.at("unmapped"), untouched);
  }
}

TEST_F(MimiStateTest, DecodeFailuresNameWhatIsMissing) {
  const auto model = decoder(1920, false);
  const std::vector<float> latent(32, 0.0f);
  auto state = S::MimiState::loadInitial(dir_.path(), decoderKeys().stateShapes);
  // Each of the three copies breaks one thing only, so the message can be tied to it: a state
  // absent from the loaded tensors, an audio name and a state output that the model does not
  // produce.
  auto noTensor = decoderKeys();
  noTensor.stateMapping.push_back({"conv9_prev", "conv9_next"});
  auto noAudio = decoderKeys();
  noAudio.audioOutput = "pcm";
  auto noOutput = decoderKeys();
  noOutput.stateMapping[0].output = "conv0_gone";
  const struct {
    PocketTtsMimiKeys keys;
    std::string message;
  } cases[] = {
      {noTensor, "Mimi state missing tensor 'conv9_prev'"},
      {noAudio, "Missing Mimi audio output"},
      {noOutput, "Missing Mimi state output: conv0_gone (for conv0_prev)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText([&] { S::decodeMimiFrame(latent, state, *model, c.keys); }), c.message);
  }
  // The keys all match here; only the length is wrong, since one frame needs 1920 samples and this
  // decoder gives 1000.
  const auto shortAudio = decoder(1000, true);
  EXPECT_EQ(errorText([&] { S::decodeMimiFrame(latent, state, *shortAudio, decoderKeys()); }),
            "model output holds 1000 values, expected at least 1920");
  // One value short of the 32 that the latent input takes. A longer latent is accepted, as the 40
  // values in the test above show, but a shorter one must throw.
  EXPECT_NE(
      errorText([&] { S::decodeMimiFrame(std::vector<float>(31), state, *model, decoderKeys()); }),
      "no error");
}

TEST_F(MimiStateTest, DecoderWithoutStatesKeepsTheStateUnchanged) {
  const auto model = decoder(1920, false, false);
  // With an empty mapping there is nothing to feed or store, so only the latent goes in and the
  // audio comes out.
  PocketTtsMimiKeys keys;
  keys.audioOutput = "audio";
  S::MimiState state;
  const auto kept = coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float32);
  state.tensors["other"] = kept;
  const auto samples = S::decodeMimiFrame(std::vector<float>(32, 1.0f), state, *model, keys);
  // Index 1919 is the last sample of the frame; 32 latent values of 1 sum to 32.
  EXPECT_EQ(samples[1919], 32.0f);
  ASSERT_EQ(state.tensors.size(), 1u);
  EXPECT_EQ(state.tensors.at("other"), kept);
}

}  // namespace
}  // namespace pocket_mimi_state_test
}  // namespace drovan
