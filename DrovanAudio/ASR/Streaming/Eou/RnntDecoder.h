#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/DecodedToken.h"
#include "platform/Error.h"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

class ModelPredictor;

// A prediction of the decoder models lacked an output it must have.
class RnntDecoderError : public platform::Error {
 public:
  enum class Case { missingOutput };
  static RnntDecoderError missingOutput(const std::string& name);
  Case errorCase() const noexcept { return Case::missingOutput; }
  const std::string& outputName() const noexcept { return name_; }

 private:
  explicit RnntDecoderError(std::string name);
  std::string name_;
};

// The tokens of one chunk: ids with the encoder frame each was emitted at (timestamp,
// counted inside the chunk), confidence 1 and duration 1; never the blank or the
// end-of-utterance token.
struct DecodeResult {
  std::vector<DecodedToken> tokens;
  bool eouDetected = false;

  std::vector<int> tokenIds() const;
  std::vector<int> tokenFrames() const;
};

// Greedy transducer decoding of the end-of-utterance streaming model, one chunk at a time:
// at most two tokens per encoder frame; the end-of-utterance token (1024) ends the chunk,
// the blank is 1026. Each step is a decoder then a joint-decision prediction, or one
// prediction of the fused model when there is one.
//
// The LSTM state and last token carry over from chunk to chunk. A chunk's decoding works on a
// copy and the state changes only when the whole chunk decoded: a failed chunk leaves the
// state as it was, so decoding it again gives what a first attempt would have.
//
// Errors: the model's error; RnntDecoderError.missingOutput; ASRError.processingFailed for an
// output of the wrong type or shape.
class RnntDecoder {
 public:
  static constexpr std::int32_t blankId = 1026;
  static constexpr std::int32_t eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int hiddenSize = 640;
  static constexpr int layers = 1;

  struct State {
    std::shared_ptr<coreml::MLMultiArray> hState;
    std::shared_ptr<coreml::MLMultiArray> cState;
    std::int32_t lastToken = blankId;
  };

  RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
              std::shared_ptr<coreml::MLModel> jointModel,
              std::shared_ptr<coreml::MLModel> fusedModel = nullptr,
              std::shared_ptr<ModelPredictor> predictor = nullptr);

  void resetState();
  // Decodes frames skipFrames … min(frames, validOutLen) - 1 of a [1, D, T] encoder output
  // and adopts the resulting state. `timeOffset` does not affect the result.
  DecodeResult decodeWithEOU(const coreml::MLMultiArray& encoderOutput, int timeOffset,
                             int skipFrames, std::optional<int> validOutLen);
  // The same from `state`, which receives the resulting state only on success.
  DecodeResult decode(const coreml::MLMultiArray& encoderOutput, int skipFrames,
                      std::optional<int> validOutLen, State& state) const;

  const State& state() const { return state_; }
  void setState(State state) { state_ = std::move(state); }
  bool usesFusedModel() const { return fusedModel_ != nullptr; }
  void setPredictor(std::shared_ptr<ModelPredictor> predictor);
  static State zeroState();

 private:
  struct Step {
    std::int32_t token;
    std::shared_ptr<coreml::MLMultiArray> hState;
    std::shared_ptr<coreml::MLMultiArray> cState;
  };
  Step step(const std::shared_ptr<coreml::MLMultiArray>& frame, const State& state) const;

  std::shared_ptr<coreml::MLModel> decoderModel_;
  std::shared_ptr<coreml::MLModel> jointModel_;
  std::shared_ptr<coreml::MLModel> fusedModel_;
  std::shared_ptr<ModelPredictor> predictor_;
  State state_;
};

}  // namespace drovan
