#include <gtest/gtest.h>

#include <functional>

#include "ASR/Streaming/Unified/UnifiedRnntDecoder.h"
#include "ASR/Types/ASRError.h"
#include "StreamingTestSupport.h"
#include "asrmodels/TinyStreamingModels.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Emission = UnifiedRnntDecoder::Emission;
using streamingtest::RewritingPredictor;

// An encoder output [1, 4, frames] whose frame t says stream frame `first + t` in channel 0.
std::shared_ptr<MLMultiArray> encoderOutput(
    std::int64_t frames, std::int64_t first = 0,
    MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  auto array = MLMultiArray::make({1, 4, frames}, type);
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t c = 0; c < 4; ++c) {
      array->setNumber(c * frames + t, c == 0 ? static_cast<double>(first + t) : 0.5);
    }
  }
  return array;
}

class UnifiedRnntDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::asrmodels::UnifiedDecoderOptions options;
    options.decoderLayers = 2;
    options.decoderHidden = 8;
    // Frame 1 says 7, frame 3 says 9, frame 6 says 5; the script repeats every 10.
    options.script.first = {{1, 7}, {3, 9}, {6, 5}};
    options.script.period = 10;
    test_support::asrmodels::writeUnifiedDecoderModels(dir_.path(), "parakeet_unified", options);
    decoderModel_ = coreml::MLModel::load(dir_.path() / "parakeet_unified_decoder.mlmodelc");
    jointModel_ =
        coreml::MLModel::load(dir_.path() / "parakeet_unified_joint_decision_single_step.mlmodelc");
    config_ = UnifiedConfig::parakeetEnglish(13, 13);
    config_.decoderHidden = 8;
  }

  UnifiedRnntDecoder decoder(std::shared_ptr<ModelPredictor> predictor = nullptr) const {
    return UnifiedRnntDecoder(decoderModel_, jointModel_, config_, std::move(predictor));
  }

  foundation::TemporaryDirectory dir_;
  std::shared_ptr<coreml::MLModel> decoderModel_, jointModel_;
  UnifiedConfig config_;
};

TEST_F(UnifiedRnntDecoderTest, SplitDecodingEqualsOneDecode) {
  const auto output = encoderOutput(10);
  auto whole = decoder();
  const auto all = whole.decode(*output, 0, 10, 100);
  const std::vector<Emission> expected = {{7, 101, 0.007f}, {9, 103, 0.009f}, {5, 106, 0.005f}};
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].token, expected[i].token);
    EXPECT_EQ(all[i].frame, expected[i].frame);
    EXPECT_NEAR(all[i].prob, expected[i].prob, 1e-6);
  }
  EXPECT_EQ(whole.lastToken(), 5);

  auto split = decoder();
  auto first = split.decode(*output, 0, 5, 100);
  const auto second = split.decode(*output, 5, 10, 100);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, all);

  // A float16 encoder output reads the same.
  auto half = decoder();
  EXPECT_EQ(half.decode(*encoderOutput(10, 0, MLMultiArrayDataType::float16), 0, 10, 100), all);

  // A prediction failing after a token was emitted leaves the state as it was: the retry
  // equals a fresh decode. (Predictions: decoder, joint of frames 0 and 1, then the decoder
  // step after the token of frame 1, which fails.)
  auto failing = decoder(std::make_shared<streamingtest::RecordingPredictor>(4));
  EXPECT_THROW(failing.decode(*output, 0, 10, 100), std::runtime_error);
  EXPECT_EQ(failing.lastToken(), 1024);
  EXPECT_EQ(failing.decode(*output, 0, 10, 100), all);

  // After reset the first prediction feeds the blank with zero states.
  auto predictor = std::make_shared<streamingtest::RecordingPredictor>();
  auto recorded = decoder(predictor);
  recorded.decode(*output, 0, 4, 0);
  recorded.reset();
  predictor->roles.clear();
  predictor->firstInputs.clear();
  EXPECT_TRUE(recorded.decode(*output, 4, 4, 0).empty());
  ASSERT_EQ(predictor->roles, std::vector<std::string>{"decoder"});
  EXPECT_EQ(predictor->firstInputs[0].at("targets"), 1024);
  EXPECT_EQ(predictor->firstInputs[0].at("h_in"), 0);
  EXPECT_EQ(predictor->firstInputs[0].at("c_in"), 0);
  EXPECT_EQ(recorded.lastToken(), 1024);
}

TEST_F(UnifiedRnntDecoderTest, SymbolsPerFrameLimit) {
  // A joint that never says blank on frame 1 (7 then 8 then 7 ...), limited per frame.
  test_support::asrmodels::UnifiedDecoderOptions options;
  options.decoderHidden = 8;
  options.script.first = {{1, 7}};
  options.script.second = {{1, 8}};
  const auto other = dir_.path() / "loop";
  test_support::asrmodels::writeUnifiedDecoderModels(other, "parakeet_unified", options);
  // Every token differs from the one before, so frame 1 never ends in blank.
  jointModel_ =
      coreml::MLModel::load(other / "parakeet_unified_joint_decision_single_step.mlmodelc");
  config_.maxSymbolsPerFrame = 3;
  auto limited = decoder();
  const auto emissions = limited.decode(*encoderOutput(3), 0, 3, 0);
  ASSERT_EQ(emissions.size(), 3u);
  for (const auto& e : emissions) EXPECT_EQ(e.frame, 1);

  config_.maxSymbolsPerFrame = 0;
  auto predictor = std::make_shared<streamingtest::RecordingPredictor>();
  auto none = decoder(predictor);
  EXPECT_TRUE(none.decode(*encoderOutput(3), 0, 3, 0).empty());
  EXPECT_EQ(predictor->roles, std::vector<std::string>{"decoder"});
}

TEST_F(UnifiedRnntDecoderTest, OutputsAreCheckedBeforeTheyAreRead) {
  const auto output = encoderOutput(4);
  using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;
  struct Case {
    const char* name;
    std::string role;
    RewritingPredictor::Rewrite rewrite;
  };
  const std::vector<Case> cases = {
      {"token_id missing", "joint",
       [](Arrays a) {
         a.erase("token_id");
         return a;
       }},
      {"token_id float", "joint",
       [](Arrays a) {
         a["token_id"] = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
         return a;
       }},
      {"token_prob int", "joint",
       [](Arrays a) {
         a["token_prob"] = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
         return a;
       }},
      {"h_out missing", "decoder",
       [](Arrays a) {
         a.erase("h_out");
         return a;
       }},
      {"c_out too small", "decoder",
       [](Arrays a) {
         a["c_out"] = MLMultiArray::make({1, 1, 3}, MLMultiArrayDataType::float32);
         return a;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failing = decoder(std::make_shared<RewritingPredictor>(c.role, c.rewrite));
    EXPECT_THROW(failing.decode(*output, 0, 4, 0), ASRError);
    EXPECT_EQ(failing.lastToken(), 1024);
  }
  // Encoder outputs of other types, ranks or sizes, and ranges outside the frames.
  auto checked = decoder();
  EXPECT_THROW(checked.decode(*MLMultiArray::make({1, 4, 3}, MLMultiArrayDataType::int32), 0, 1, 0),
               ASRError);
  EXPECT_THROW(checked.decode(*MLMultiArray::make({4, 3}, MLMultiArrayDataType::float32), 0, 1, 0),
               ASRError);
  EXPECT_THROW(checked.decode(*output, 2, 5, 0), ASRError);
  EXPECT_THROW(checked.decode(*output, -1, 2, 0), ASRError);
  EXPECT_THROW(checked.decode(*output, 3, 2, 0), ASRError);
  // A missing probability reads as 0.
  auto noProb = decoder(std::make_shared<RewritingPredictor>("joint", [](Arrays a) {
    a.erase("token_prob");
    return a;
  }));
  const auto emissions = noProb.decode(*output, 0, 4, 0);
  ASSERT_FALSE(emissions.empty());
  EXPECT_EQ(emissions[0].prob, 0.0f);
  // A blank id beyond 32 bits is refused up front.
  config_.blankIdx = std::int64_t{1} << 40;
  EXPECT_THROW(decoder(), ASRError);
}

}  // namespace
}  // namespace drovan
