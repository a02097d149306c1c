/*
 * Tests the pieces that carry data around the TDT decoding loop, without running a model. Encoder
 * output is read frame by frame through a view, the decoder projection is brought into one step
 * layout, and the recurrent state is replaced from a prediction's outputs and served back as the
 * next prediction's inputs. Many checks compare array pointers rather than values, because state
 * and providers pass the same arrays along instead of copying them; only an explicit copy of the
 * state is deep. Error messages are compared literally.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "ASR/TDT/EncoderFrameView.h"
#include "ASR/TDT/ReusableDecoderInputProvider.h"
#include "ASR/TDT/ReusableJointInputProvider.h"
#include "ASR/TDT/TdtDecoderState.h"
#include "ASR/TDT/TdtDecoderStep.h"
#include "ASR/Types/ASRError.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Returns the message of the ASRError that f throws, or a marker text when f returns normally, so
// a check that did not fire shows up as a plain string mismatch. Exceptions of other types pass
// through and fail the test.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const ASRError& e) {
    return e.message();
  }
  return "(no error)";
}

// Frame t, value h = 1000 t + h in either layout.
std::shared_ptr<MLMultiArray> encoder(int hidden, int time, bool hiddenFirst) {
  auto a = MLMultiArray::make(hiddenFirst ? std::vector<std::int64_t>{1, hidden, time}
                                          : std::vector<std::int64_t>{1, time, hidden},
                              MLMultiArrayDataType::float32);
  for (int t = 0; t < time; ++t)
    for (int h = 0; h < hidden; ++h)
      a->setNumber(
          hiddenFirst ? std::vector<std::int64_t>{0, h, t} : std::vector<std::int64_t>{0, t, h},
          1000.0 * t + h);
  return a;
}

// The hidden axis is found by its size, 8, and the 15 valid frames are fewer than the 20 stored
// ones.
TEST(EncoderFrameViewTest, BothLayoutsGiveTheSameFrames) {
  for (bool hiddenFirst : {true, false}) {
    EncoderFrameView view(encoder(8, 20, hiddenFirst), 15, 8);
    EXPECT_EQ(view.count, 15);
    EXPECT_EQ(view.hiddenAxis, hiddenFirst ? 1 : 2);
    std::vector<float> out(16, -1);
    // With stride 2 the eight values land on the even indices 0 to 14; the -1 left at index 1
    // shows that the gaps are not written.
    view.copyFrame(7, out.data(), 2);
    for (int h = 0; h < 8; ++h) EXPECT_EQ(out[static_cast<std::size_t>(2 * h)], 7000 + h);
    EXPECT_EQ(out[1], -1);
    // Frame 15 exists in the array but lies past the valid count, which is the bound that applies.
    EXPECT_EQ(failure([&] { view.copyFrame(15, out.data(), 1); }),
              "Encoder frame index out of range: 15");
  }
  // When both axes have the hidden size the shape cannot decide, and axis 1 is taken as the hidden
  // one.
  EXPECT_EQ(EncoderFrameView(encoder(8, 8, true), 8, 8).hiddenAxis, 1);
}

// The order is rank, batch, hidden size, frame count, element type. Each input passes the checks
// listed before its own, so the message tells which check stopped it.
TEST(EncoderFrameViewTest, ChecksInOrder) {
  EXPECT_EQ(failure([] {
              EncoderFrameView(MLMultiArray::make({1, 8}, MLMultiArrayDataType::float32), 4, 8);
            }),
            "Invalid encoder output shape: [1, 8]");
  EXPECT_EQ(failure([] {
              EncoderFrameView(MLMultiArray::make({2, 8, 3}, MLMultiArrayDataType::float32), 4, 8);
            }),
            "Unsupported batch dimension: 2");
  EXPECT_EQ(failure([] {
              EncoderFrameView(MLMultiArray::make({1, 7, 3}, MLMultiArrayDataType::float32), 4, 8);
            }),
            "Encoder hidden size mismatch: [1, 7, 3], expected 8");
  EXPECT_EQ(failure([] { EncoderFrameView(encoder(8, 3, true), 0, 8); }),
            "Encoder output has no frames");
  // The length 4 exceeds the 3 frames stored, yet the error is about the type, so an overlong
  // length is not rejected before that.
  EXPECT_EQ(failure([] {
              EncoderFrameView(MLMultiArray::make({1, 8, 3}, MLMultiArrayDataType::float16), 4, 8);
            }),
            "Unsupported encoder output type: 65552");
}

TEST(DecoderStepTest, BothProjectionLayoutsPrepareTheSameValues) {
  std::vector<float> values(640);
  // Ascending values make an element copied to the wrong place visible.
  std::iota(values.begin(), values.end(), 0.0f);
  auto across = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
  auto down = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  across->copyFromFloats(values.data());
  down->copyFromFloats(values.data());
  auto a = prepareDecoderStep(*across, nullptr);
  auto b = prepareDecoderStep(*down, nullptr);
  EXPECT_EQ(a->toFloats(), values);
  EXPECT_EQ(b->toFloats(), values);

  // One axis matches the hidden size here, so what fails is the remaining axis, which has to be 1.
  EXPECT_EQ(failure([] {
              prepareDecoderStep(*MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32),
                                 nullptr);
            }),
            "Decoder projection time axis must be 1: [1, 640, 2]");
  // A destination passed in is checked too, even when the projection itself is valid.
  EXPECT_EQ(
      failure([&] {
        prepareDecoderStep(*down, MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32));
      }),
      "Prepared decoder step shape mismatch: 1x640x2");
  EXPECT_EQ(failure([] {
              prepareDecoderStep(*MLMultiArray::make({1, 639, 1}, MLMultiArrayDataType::float32),
                                 nullptr);
            }),
            "Decoder projection hidden size mismatch: [1, 639, 1]");
}

// Counts of zero or below and a request that memory cannot meet all have to arrive as ASRError,
// the type callers handle, whether the state comes from make() or from the constructor.
TEST(TdtDecoderStateTest, AllocationFailureIsAnErrorNotAnAbort) {
  EXPECT_THROW(TdtDecoderState::make(0), ASRError);
  EXPECT_THROW(TdtDecoderState(-1), ASRError);
#ifndef __SANITIZE_ADDRESS__
  // A layer count too large to allocate (the address sanitizer stops at such a request
  // instead of failing it, so this case runs in the ordinary build only).
  EXPECT_THROW(TdtDecoderState::make(1 << 30), ASRError);
#endif
}

// The token and the time jump are copied by value and the two recurrent arrays element by element,
// while the projection is left empty in the copy.
TEST(TdtDecoderStateTest, CopyIsDeepAndDropsTheProjection) {
  auto state = TdtDecoderState::make(2);
  EXPECT_EQ(state.hiddenState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
  state.hiddenState->setNumber(3, 1.5);
  state.lastToken = 9;
  state.timeJump = -2;
  state.predictorOutput = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  auto copy = TdtDecoderState::copying(state);
  EXPECT_FALSE(copy.predictorOutput);
  EXPECT_EQ(copy.lastToken, 9);
  EXPECT_EQ(copy.timeJump, -2);
  EXPECT_EQ(copy.hiddenState->number(3), 1.5);
  // Writing to the copy must not reach the original: index 3 keeps 1.5 and the cell state keeps
  // its initial 0.
  copy.hiddenState->setNumber(3, 4.0);
  copy.cellState->setNumber(0, 4.0);
  EXPECT_EQ(state.hiddenState->number(3), 1.5);
  EXPECT_EQ(state.cellState->number(0), 0.0);
}

TEST(TdtDecoderStateTest, UpdateTakesOnlyPresentArrays) {
  auto state = TdtDecoderState::make(1);
  auto oldCell = state.cellState;
  auto h = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
  coreml::MLDictionaryFeatureProvider result(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"h_out", h}});
  state.update(result);
  // The state adopts the output array itself, and since the result has no c_out the old cell array
  // stays in place.
  EXPECT_EQ(state.hiddenState, h);
  EXPECT_EQ(state.cellState, oldCell);
}

TEST(ReusableJointInputProviderTest, ServesOnlyTheTwoStepBuffers) {
  auto e = MLMultiArray::make({1, 4, 1}, MLMultiArrayDataType::float32);
  auto d = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
  ReusableJointInputProvider provider(e, d);
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"decoder_step", "encoder_step"}));
  // The provider hands out the very buffers it was given, so new values written into them reach
  // the next prediction without building another provider. An unknown name gives null instead of
  // an error.
  EXPECT_EQ(provider.featureValue("encoder_step")->multiArrayValue(), e);
  EXPECT_EQ(provider.featureValue("decoder_step")->multiArrayValue(), d);
  EXPECT_EQ(provider.featureValue("decoder"), nullptr);
}

TEST(ReusableDecoderInputProviderTest, FollowsTheStateWhenItsArraysAreReplaced) {
  auto state = TdtDecoderState::make(1);
  ReusableDecoderInputProvider provider(state);
  provider.setTarget(42);
  EXPECT_EQ(provider.featureValue("targets")->multiArrayValue()->number(0), 42);
  EXPECT_EQ(provider.featureValue("target_length")->multiArrayValue()->number(0), 1);
  EXPECT_EQ(provider.featureValue("h_in")->multiArrayValue(), state.hiddenState);
  auto h = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
  coreml::MLDictionaryFeatureProvider result(
      std::map<std::string, std::shared_ptr<MLMultiArray>>{{"h_out", h}});
  state.update(result);
  // The provider was built before the update and still serves the new array, so it looks the
  // arrays up in the state on request. It therefore depends on the state staying alive and in
  // place.
  EXPECT_EQ(provider.featureValue("h_in")->multiArrayValue(), h);
  EXPECT_EQ(provider.featureValue("c_in")->multiArrayValue(), state.cellState);
  EXPECT_EQ(provider.featureValue("decoder"), nullptr);
}

}  // namespace
}  // namespace drovan
