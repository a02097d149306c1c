/*
 * Turns one chunk of encoder output into tokens by greedy search. The decoding loop hands each
 * frame and a working state to the prediction step, which answers with a token and candidate LSTM
 * states. The loop alone decides whether those candidates count: they are kept after an ordinary
 * token and dropped after a blank or an end-of-utterance token. The caller's state is written only
 * on the two return paths, so an exception from a model or an output check leaves it unchanged.
 */
#include "ASR/Streaming/Eou/RnntDecoder.h"

#include <algorithm>

#include "ASR/Streaming/ModelPredictor.h"
#include "ASR/Streaming/StreamingArrays.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// The base class is initialized before name_, so the message is built from the name before the
// name is moved away.
RnntDecoderError::RnntDecoderError(std::string name)
    : platform::Error("DrovanAudio.RnntDecoderError", 0,
                      "RNNT decoder missing expected output: " + name),
      name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) {
  return RnntDecoderError(name);
}

// Same order and length as tokenFrames(), so index i in both lists describes one token.
std::vector<int> DecodeResult::tokenIds() const {
  std::vector<int> ids;
  ids.reserve(tokens.size());
  for (const auto& token : tokens) ids.push_back(token.token);
  return ids;
}

std::vector<int> DecodeResult::tokenFrames() const {
  std::vector<int> frames;
  frames.reserve(tokens.size());
  for (const auto& token : tokens) frames.push_back(token.timestamp);
  return frames;
}

RnntDecoder::RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                         std::shared_ptr<coreml::MLModel> jointModel,
                         std::shared_ptr<coreml::MLModel> fusedModel,
                         std::shared_ptr<ModelPredictor> predictor)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      predictor_(predictor ? std::move(predictor) : ModelPredictor::standard()),
      state_(zeroState()) {}

// The last token starts as the blank, so the first prediction of a stream gets 1026 as its target.
// The two states are separate arrays of shape [1, 1, 640].
RnntDecoder::State RnntDecoder::zeroState() {
  const std::vector<std::int64_t> shape = {layers, 1, hiddenSize};
  return {coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32),
          coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32), blankId};
}

void RnntDecoder::resetState() { state_ = zeroState(); }

// A null predictor selects the standard one, as in the constructor, so predictor_ can be
// dereferenced without a check in step().
void RnntDecoder::setPredictor(std::shared_ptr<ModelPredictor> predictor) {
  predictor_ = predictor ? std::move(predictor) : ModelPredictor::standard();
}

// Passes state_ itself as the in-out argument; decode() assigns it only on success, so a throwing
// call leaves this decoder where it was.
DecodeResult RnntDecoder::decodeWithEOU(const coreml::MLMultiArray& encoderOutput, int,
                                        int skipFrames, std::optional<int> validOutLen) {
  return decode(encoderOutput, skipFrames, validOutLen, state_);
}

DecodeResult RnntDecoder::decode(const coreml::MLMultiArray& encoderOutput, int skipFrames,
                                 std::optional<int> validOutLen, State& state) const {
  const auto frames = streaming::channelFrames(encoderOutput, "encoded_output");
  // The limit can only shorten the range: with 5 frames and a validOutLen of 4, frames 0 to 3 are
  // decoded. A limit at or below the first frame gives an empty result and an unchanged state.
  const std::int64_t end =
      validOutLen ? std::min<std::int64_t>(frames.frames, *validOutLen) : frames.frames;
  DecodeResult result;
  // Copies the array pointers, not the arrays. That is enough, because an accepted token replaces
  // the pointers in the working state and nothing here writes into the arrays.
  State working = state;
  for (std::int64_t t = std::max(0, skipFrames); t < end; ++t) {
    const auto frame = frames.frameArray(t);
    // The second pass on a frame sees the token just emitted as its target. When both passes emit
    // a token, the loop moves to the next frame without waiting for a blank.
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      Step next = step(frame, working);
      if (next.token == eouId) {
        result.eouDetected = true;
        // Keeps the state from before this step, so 1024 is never fed back as the last token. The
        // remaining frames of the chunk are not decoded.
        state = std::move(working);
        return result;
      }
      // The states returned with a blank are dropped; the next frame starts from those of the last
      // emitted token.
      if (next.token == blankId) break;
      // The timestamp counts from the start of the chunk, skipped frames included: with skipFrames
      // 2, a token on the first decoded frame gets 2.
      result.tokens.push_back({next.token, static_cast<int>(t), 1.0f, 1});
      working = {std::move(next.hState), std::move(next.cState), next.token};
    }
  }
  state = std::move(working);
  return result;
}

// Runs one prediction for one frame without changing the given state. The new h and c are only
// proposals that decode() may discard.
RnntDecoder::Step RnntDecoder::step(const std::shared_ptr<coreml::MLMultiArray>& frame,
                                    const State& state) const {
  using coreml::MLFeatureValue;
  auto targets = streaming::int32Array({1, 1}, state.lastToken);
  const auto required = [](const coreml::MLFeatureProvider& output, const char* name) {
    auto array = ml::arrayFeature(output, name);
    if (!array) throw RnntDecoderError::missingOutput(name);
    return array;
  };
  if (fusedModel_) {
    const coreml::MLDictionaryFeatureProvider input(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"targets", targets},
                                                                     {"h_in", state.hState},
                                                                     {"c_in", state.cState},
                                                                     {"encoder_step", frame}});
    const auto output = predictor_->predict(*fusedModel_, input, "fused");
    const auto token = streaming::firstInt32(*required(*output, "token_id"), "token_id");
    auto h = required(*output, "h_out");
    return {token, std::move(h), required(*output, "c_out")};
  }
  const coreml::MLDictionaryFeatureProvider decoderInput(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"targets", targets},
          {"target_length", streaming::int32Array({1}, 1)},
          {"h_in", state.hState},
          {"c_in", state.cState}});
  const auto decoderOutput = predictor_->predict(*decoderModel_, decoderInput, "decoder");
  auto decoderStep = required(*decoderOutput, "decoder");
  // A decoder output of shape [1, D, 3], for example, is cut down to its step 2. An output with a
  // single step goes to the joint as it is, once its type was checked.
  if (decoderStep->shape().size() == 3 && decoderStep->shape()[2] >= 2) {
    // Only the last time step of a multi-step output feeds the joint.
    const auto steps = streaming::channelFrames(*decoderStep, "decoder");
    decoderStep = steps.frameArray(steps.frames - 1);
  } else {
    streaming::requireFloatType(*decoderStep, "decoder");
  }
  const coreml::MLDictionaryFeatureProvider jointInput(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"encoder_step", frame},
                                                                   {"decoder_step", decoderStep}});
  const auto jointOutput = predictor_->predict(*jointModel_, jointInput, "joint");
  const auto token = streaming::firstInt32(*required(*jointOutput, "token_id"), "token_id");
  // The joint model only picks the token; the new LSTM states come from the decoder's prediction.
  auto h = required(*decoderOutput, "h_out");
  return {token, std::move(h), required(*decoderOutput, "c_out")};
}

}  // namespace drovan
