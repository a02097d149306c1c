/*
 * Greedy transducer decoding that carries its state from one call to the next. For each encoder
 * frame the joint model picks a token from that frame and the prediction network's output; a token
 * advances the prediction network, a blank moves on to the next frame. Between calls the object
 * keeps the last token and the recurrent state from before that token was fed, and decode rebuilds
 * the prediction from the two. Calls must follow stream order, with reset before a new stream, and
 * calls on one object must not overlap.
 */
#include "ASR/Streaming/Unified/UnifiedRnntDecoder.h"

#include <limits>
#include <map>
#include <string>

#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/StreamingArrays.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

namespace {

using ArrayMap = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// Token ids travel to and from the models as int32, and the blank id is both compared with them
// and fed as one.
bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                                       std::shared_ptr<coreml::MLModel> jointDecisionModel,
                                       UnifiedConfig config,
                                       std::shared_ptr<ModelPredictor> predictor)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(std::move(config)),
      predictor_(predictor ? std::move(predictor) : ModelPredictor::standard()) {
  // Checked before reset, which narrows the blank id to 32 bits and allocates the state.
  if (!fitsInt32(config_.blankIdx)) {
    throw ASRError::processingFailed("Unified blank id " + std::to_string(config_.blankIdx) +
                                     " does not fit 32 bits");
  }
  constexpr std::int64_t largestState = std::int64_t{1} << 28;
  // Dividing instead of multiplying keeps the test itself from overflowing. For 2 layers of 640 it
  // compares 2 with 2^28 / 640 = 419430. The zero tests come first so that the division is
  // defined.
  if (config_.decoderLayers <= 0 || config_.decoderHidden <= 0 ||
      config_.decoderLayers > largestState / config_.decoderHidden) {
    throw ASRError::processingFailed("Unified decoder state of " +
                                     std::to_string(config_.decoderLayers) + " x " +
                                     std::to_string(config_.decoderHidden) + " is not usable");
  }
  reset();
}

void UnifiedRnntDecoder::reset() {
  hState_ = makeZeroState();
  cState_ = makeZeroState();
  // The blank stands in for a previous token at the start of a stream, paired with the zero state.
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

std::shared_ptr<coreml::MLMultiArray> UnifiedRnntDecoder::makeZeroState() const {
  // A new array starts cleared, so it is the zero state as made.
  return coreml::MLMultiArray::make({config_.decoderLayers, 1, config_.decoderHidden},
                                    coreml::MLMultiArrayDataType::float32);
}

std::shared_ptr<coreml::MLMultiArray> UnifiedRnntDecoder::checkedState(
    const std::shared_ptr<coreml::MLMultiArray>& array, const char* name) const {
  if (!array) throw ASRError::processingFailed("Unified decoder failed");
  // Only the element count has to match, 2 * 640 = 1280 for the English preset; another shape with
  // that count is accepted and laid out anew below.
  if (array->count() != config_.decoderLayers * config_.decoderHidden) {
    throw ASRError::processingFailed(std::string("Model output \"") + name + "\" has " +
                                     std::to_string(array->count()) + " elements, expected " +
                                     std::to_string(config_.decoderLayers * config_.decoderHidden));
  }
  // An array already in the right type and shape is returned as it is, without a copy.
  if (array->dataType() == coreml::MLMultiArrayDataType::float32 &&
      array->shape() ==
          std::vector<std::int64_t>{config_.decoderLayers, 1, config_.decoderHidden}) {
    return array;
  }
  // Widen (float16) and lay out as the state the next step is fed.
  const auto values = streaming::floatValues(*array, name);
  auto state = makeZeroState();
  std::copy(values.begin(), values.end(), static_cast<float*>(state->dataPointer()));
  return state;
}

// Feeds one token and returns the prediction with the state that follows it. Nothing is stored in
// the object: the caller decides which state to keep.
UnifiedRnntDecoder::Step UnifiedRnntDecoder::decoderStep(
    std::int32_t token, const std::shared_ptr<coreml::MLMultiArray>& h,
    const std::shared_ptr<coreml::MLMultiArray>& c) const {
  const coreml::MLDictionaryFeatureProvider input(
      ArrayMap{{"targets", streaming::int32Array({1, 1}, token)},
               {"target_length", streaming::int32Array({1}, 1)},
               {"h_in", h},
               {"c_in", c}});
  const auto output = predictor_->predict(*decoderModel_, input, "decoder");
  auto decoderOut = ml::arrayFeature(*output, "decoder");
  if (!decoderOut) throw ASRError::processingFailed("Unified decoder failed");
  streaming::requireFloatType(*decoderOut, "decoder");
  if (decoderOut->count() == 0) {
    throw ASRError::processingFailed("Model output \"decoder\" is empty");
  }
  return {std::move(decoderOut), checkedState(ml::arrayFeature(*output, "h_out"), "h_out"),
          checkedState(ml::arrayFeature(*output, "c_out"), "c_out")};
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(
    const coreml::MLMultiArray& encoderOutput, std::int64_t frameBegin, std::int64_t frameEnd,
    std::int64_t frameOffset) {
  const auto encoder = streaming::channelFrames(encoderOutput, "encoder");
  // The range is half-open, so frameEnd may equal the frame count. An empty range passes, emits
  // nothing and leaves the state unchanged, though it still costs one decoder step.
  if (frameBegin < 0 || frameEnd < frameBegin || frameEnd > encoder.frames) {
    throw ASRError::processingFailed("Unified decode range " + std::to_string(frameBegin) + "..<" +
                                     std::to_string(frameEnd) + " is outside the " +
                                     std::to_string(encoder.frames) + " encoder frames");
  }
  // Work on locals so that a failure leaves the stored state as it was.
  Step next = decoderStep(lastToken_, hState_, cState_);
  auto hIn = hState_;
  auto cIn = cState_;
  std::int32_t token = lastToken_;
  std::vector<Emission> emissions;
  for (std::int64_t t = frameBegin; t < frameEnd; ++t) {
    const auto frame = encoder.frameArray(t);
    // The limit stops a frame on which the model never answers blank. After maxSymbolsPerFrame
    // tokens the loop moves to the next frame as if a blank had come.
    for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
      const coreml::MLDictionaryFeatureProvider input(
          ArrayMap{{"encoder_step", frame}, {"decoder_step", next.decoderOut}});
      const auto output = predictor_->predict(*jointDecisionModel_, input, "joint");
      const auto tokenId = ml::arrayFeature(*output, "token_id");
      if (!tokenId) throw ASRError::processingFailed("Unified joint decision missing token_id");
      const std::int32_t id = streaming::firstInt32(*tokenId, "token_id");
      // A blank leaves the prediction as it is, so the same decoder output is joined with the next
      // frame.
      if (id == config_.blankIdx) break;
      // The probability is optional: without a "token_prob" output the emission carries 0.
      float prob = 0;
      if (const auto probs = ml::arrayFeature(*output, "token_prob")) {
        streaming::requireFloatType(*probs, "token_prob");
        if (probs->count() == 0) {
          throw ASRError::processingFailed("Model output \"token_prob\" is empty");
        }
        prob = probs->toFloats().front();
      }
      // The offset turns an index within this window into the caller's numbering: frame 5 with
      // offset 100 is emitted as 105.
      emissions.push_back({id, t + frameOffset, prob});
      // Keeps the state that goes into the step for id, not the one that comes out. Starting from
      // blank with state S0, the first step gives S1; emitting token 7 sets hIn to S1 and runs the
      // step for 7, giving S2. What is kept is 7 with S1.
      hIn = next.hOut;
      cIn = next.cOut;
      next = decoderStep(id, hIn, cIn);
      token = id;
    }
  }
  // Token and state are stored as a matching pair. Storing next.hOut here instead would make the
  // following call feed the last token a second time.
  lastToken_ = token;
  hState_ = std::move(hIn);
  cState_ = std::move(cIn);
  return emissions;
}

}  // namespace drovan
