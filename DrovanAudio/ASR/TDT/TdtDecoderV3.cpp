/*
 * Turns encoder frames into tokens by greedy transducer decoding with predicted durations: the
 * joint network picks a token and how many frames to advance, and the prediction network runs
 * again after each recorded token. decode finds its start frame and drives one DecodeRun, whose
 * loadProjection has to precede runJointDecision because the joint reads the shared step buffers.
 * On the last chunk a flush asks for trailing tokens. Last token, projection and time jump go back
 * into the caller's state, so the chunks of one stream must be decoded in order with the same
 * state.
 */
#include "ASR/TDT/TdtDecoderV3.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "ASR/TDT/EncoderFrameView.h"
#include "ASR/TDT/ReusableDecoderInputProvider.h"
#include "ASR/TDT/ReusableJointInputProvider.h"
#include "ASR/TDT/TdtDecoderStep.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/MLMultiArrayHelpers.h"
#include "dispatch/Task.h"

namespace drovan {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// One joint result. durationIndex is a bin number, not yet a frame count, and the top-K lists stay
// empty unless they were asked for and the model supplies them.
struct JointDecision {
  int token = 0;
  float probability = 0;
  int durationIndex = 0;
  std::optional<std::vector<int>> topKIds;
  std::optional<std::vector<float>> topKLogits;
};

// NaN, infinite and negative values count as 0 and values above 1 as 1, so that one bad output
// cannot spoil the summed hypothesis score.
float boundedConfidence(float p) {
  if (!std::isfinite(p) || p < 0) return 0;
  return std::min(p, 1.0f);
}

using ml::arrayFeature;

// A missing output is allowed and gives nothing, while a wrong element type throws instead of
// having its bytes read as integers. Values are read one after another from the data pointer,
// which presumes a contiguous array.
std::optional<std::vector<int>> readInt32Outputs(const coreml::MLFeatureProvider& result,
                                                 const char* name) {
  auto array = arrayFeature(result, name);
  if (!array) return std::nullopt;
  if (array->dataType() != MLMultiArrayDataType::int32)
    throw ASRError::processingFailed(std::string("Expected Int32 for ") + name + ", got " +
                                     std::to_string(static_cast<long>(array->dataType())));
  std::vector<int> out(static_cast<std::size_t>(array->count()));
  const auto* p = static_cast<const std::int32_t*>(array->dataPointer());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i];
  return out;
}

std::optional<std::vector<float>> readFloat32Outputs(const coreml::MLFeatureProvider& result,
                                                     const char* name) {
  auto array = arrayFeature(result, name);
  if (!array) return std::nullopt;
  if (array->dataType() != MLMultiArrayDataType::float32)
    throw ASRError::processingFailed(std::string("Expected Float32 for ") + name + ", got " +
                                     std::to_string(static_cast<long>(array->dataType())));
  std::vector<float> out(static_cast<std::size_t>(array->count()));
  const auto* p = static_cast<const float*>(array->dataPointer());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i];
  return out;
}

// The buffers, models and working state of one decoder call.
class DecodeRun {
 public:
  // Keeps references to everything but the flag, so the arguments must outlive the run. The
  // options belong to the caller, and their earlier output backings are discarded.
  DecodeRun(const ASRConfig& config, coreml::MLPredictionOptions& options,
            const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
            TdtDecoderState& state, const EncoderFrameView& view, bool readTopK)
      : config_(config),
        options_(options),
        decoderModel_(decoderModel),
        jointModel_(jointModel),
        state_(state),
        view_(view),
        readTopK_(readTopK),
        predictorInput_(state) {
    // Contiguous step buffers: the runtime reads a contiguous float input in place, while a
    // padded layout would be gathered into a fresh tensor on every joint run.
    encoderStep_ =
        MLMultiArray::make({1, config.encoderHiddenSize, 1}, MLMultiArrayDataType::float32);
    decoderStep_ =
        MLMultiArray::make({1, TdtDecoderState::hiddenWidth, 1}, MLMultiArrayDataType::float32);
    jointInput_ = std::make_unique<ReusableJointInputProvider>(encoderStep_, decoderStep_);
    // One set of backings serves both networks (their output names differ), so switching
    // between them rewrites nothing.
    options_.outputBackings.clear();
    options_.outputBackings["token_id"] =
        MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    options_.outputBackings["token_prob"] =
        MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    options_.outputBackings["duration"] =
        MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    // Creates both entries empty and remembers where they are, so that each prediction can update
    // them without a lookup by name. They must not be removed from outputBackings during the run.
    hiddenBacking_ = &options_.outputBackings["h_out"];
    cellBacking_ = &options_.outputBackings["c_out"];
  }

  // Feeds one token and takes over the resulting recurrent state. Calling it twice with the same
  // token is therefore not a repeated lookup: the second call starts from the state the first one
  // left.
  std::shared_ptr<MLMultiArray> runPredictionNetwork(int token) {
    predictorInput_.setTarget(token);
    // The state's arrays serve as the recurrent outputs; they can be replaced by update().
    if (*hiddenBacking_ != state_.hiddenState) *hiddenBacking_ = state_.hiddenState;
    if (*cellBacking_ != state_.cellState) *cellBacking_ = state_.cellState;
    auto result = decoderModel_.prediction(predictorInput_, options_);
    state_.update(*result);
    auto projection = arrayFeature(*result, "decoder");
    if (!projection) throw ASRError::processingFailed("Invalid decoder output");
    return projection;
  }

  // A projection already in "decoder_step" is not copied again (blank runs and the flush
  // reuse it step after step).
  void loadProjection(const std::shared_ptr<MLMultiArray>& projection) {
    if (projection == loadedProjection_) return;
    prepareDecoderStep(*projection, decoderStep_);
    // Holding the reference also keeps the address from being reused by a later projection, which
    // the comparison above would take for the loaded one.
    loadedProjection_ = projection;
  }

  // Scores one encoder frame against the projection last loaded. The results are copied into plain
  // values because the next joint run may write to the same backing arrays.
  JointDecision runJointDecision(int frame) {
    view_.copyFrame(frame, static_cast<float*>(encoderStep_->dataPointer()),
                    encoderStep_->strides()[1]);
    auto result = jointModel_.prediction(*jointInput_, options_);
    auto tokenId = arrayFeature(*result, "token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    auto tokenProb = arrayFeature(*result, "token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    auto duration = arrayFeature(*result, "duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1)
      throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    JointDecision decision;
    decision.token = static_cast<int>(tokenId->number(0));
    decision.probability = static_cast<float>(tokenProb->number(0));
    decision.durationIndex = static_cast<int>(duration->number(0));
    if (readTopK_) {
      decision.topKIds = readInt32Outputs(*result, "top_k_ids");
      decision.topKLogits = readFloat32Outputs(*result, "top_k_logits");
      // Ids and scores are matched by position, so one list without the other, or lists of
      // different length, could not be used by the token filters.
      if (decision.topKIds.has_value() != decision.topKLogits.has_value())
        throw ASRError::processingFailed(
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
      if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size())
        throw ASRError::processingFailed(
            "Joint decision top-K length mismatch: " + std::to_string(decision.topKIds->size()) +
            " vs " + std::to_string(decision.topKLogits->size()));
    }
    return decision;
  }

  // With bins of 0, 1, 2, 3 and 4, index 3 means an advance of three frames. An index outside the
  // bins throws rather than being clamped.
  int durationFor(int index) const {
    const auto& bins = config_.tdtConfig.durationBins;
    if (index < 0 || static_cast<std::size_t>(index) >= bins.size())
      throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    return bins[static_cast<std::size_t>(index)];
  }

 private:
  const ASRConfig& config_;
  coreml::MLPredictionOptions& options_;
  const coreml::MLModel& decoderModel_;
  const coreml::MLModel& jointModel_;
  TdtDecoderState& state_;
  const EncoderFrameView& view_;
  bool readTopK_;
  ReusableDecoderInputProvider predictorInput_;
  std::shared_ptr<MLMultiArray> encoderStep_, decoderStep_;
  std::unique_ptr<ReusableJointInputProvider> jointInput_;
  std::shared_ptr<MLMultiArray>* hiddenBacking_ = nullptr;
  std::shared_ptr<MLMultiArray>* cellBacking_ = nullptr;
  std::shared_ptr<MLMultiArray> loadedProjection_;
};

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config, TdtModelInference modelInference)
    : config_(std::move(config)), modelInference_(std::move(modelInference)) {}

const std::set<int>& TdtDecoderV3::defaultPunctuationTokenIds() {
  static const std::set<int> ids{7883, 7956, 8020};
  return ids;
}

TdtHypothesis TdtDecoderV3::decode(
    const std::shared_ptr<coreml::MLMultiArray>& encoderOutput, int encoderSequenceLength,
    int actualFrames, const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
    int globalFrameOffset, std::optional<Language> language, const Vocabulary* vocabulary,
    const std::set<int>* punctuationTokenIds, std::optional<int> emitFromFrame,
    std::optional<int> startFrameOverride) {
  const TdtConfig& tdt = config_.tdtConfig;
  const int blankId = tdt.blankId;
  TdtHypothesis hypothesis;
  hypothesis.decState = decoderState;
  if (encoderSequenceLength < 2) return hypothesis;

  EncoderFrameView view(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);

  int startFrame;
  // An explicit override wins. Otherwise a state without a time jump starts at the context
  // adjustment alone, and an adjustment and jump that are both 0 use the fallback frame.
  if (startFrameOverride) {
    startFrame = *startFrameOverride;
  } else if (!decoderState.timeJump) {
    startFrame = contextFrameAdjustment;
  } else if (contextFrameAdjustment == 0 && *decoderState.timeJump == 0) {
    startFrame = fallbackStartFrame;
  } else {
    // An adjustment of 2 and a jump of 3 start at frame 5; an adjustment of -8 with the same jump
    // would give -5 and is raised to 0.
    startFrame = std::max(0, contextFrameAdjustment + *decoderState.timeJump);
  }
  // Frames from limit on are not walked by the main loop: 120 actual frames in a sequence of 188
  // give a limit of 120 and a last frame of 119.
  const int limit = std::min(actualFrames, encoderSequenceLength);
  const int lastFrame = limit - 1;
  if (startFrame >= limit) return hypothesis;

  // From here on the state's arrays are used as output buffers. If a later step throws, they may
  // have advanced while lastToken and timeJump still hold their old values, so a retry needs a
  // copy taken beforehand.
  DecodeRun run(config_, modelInference_.predictionOptions, decoderModel, jointModel, decoderState,
                view, language.has_value());

  std::shared_ptr<MLMultiArray> cached;
  // With neither a last token nor a projection there is no history: the arrays are cleared of
  // leftovers and the blank is fed to obtain a first projection.
  if (!decoderState.lastToken && !decoderState.predictorOutput) {
    fill(*decoderState.hiddenState, 0.0);
    fill(*decoderState.cellState, 0.0);
    cached = run.runPredictionNetwork(blankId);
  } else {
    // This is null when a last token was carried over without its projection; currentProjection
    // then feeds that token to get one.
    cached = decoderState.predictorOutput;
  }
  std::optional<int> runningLastToken = decoderState.lastToken;
  const bool french = language == Language::french;

  auto currentProjection = [&]() {
    return cached ? cached : run.runPredictionNetwork(runningLastToken.value_or(blankId));
  };
  auto filterToken = [&](int& token, float& confidence, const JointDecision& jd) {
    // Blanks bypass both filters, so neither can turn a blank into a token. The French
    // substitution comes second and sees the token and confidence the language filter left.
    if (token == blankId) return;
    applyLanguageFilter(token, confidence, jd.topKIds ? &*jd.topKIds : nullptr,
                        jd.topKLogits ? &*jd.topKLogits : nullptr, language, vocabulary, blankId);
    if (french && jd.topKIds && jd.topKLogits && vocabulary)
      applyFrenchSubstitution(token, confidence, *jd.topKIds, *jd.topKLogits, *vocabulary, blankId);
  };
  // Sorts a token by global frame and then makes it the context for what follows. With
  // emitFromFrame at 100, a token at frame 99 goes to the suppressed lists and one at 100 is kept.
  // A suppressed token still runs through the prediction network, because later tokens depend on
  // it.
  auto record = [&](int token, float confidence, int globalFrame, int advance) {
    if (!emitFromFrame || globalFrame >= *emitFromFrame) {
      hypothesis.ySequence.push_back(token);
      hypothesis.score += confidence;
      hypothesis.tokenConfidences.push_back(confidence);
      hypothesis.timestamps.push_back(globalFrame);
      hypothesis.tokenDurations.push_back(advance);
    } else {
      hypothesis.suppressedTokens.push_back(token);
      hypothesis.suppressedTimestamps.push_back(globalFrame);
    }
    hypothesis.lastToken = token;
    runningLastToken = token;
    cached = run.runPredictionNetwork(token);
  };

  int time = startFrame;
  int finalFrame = startFrame;
  // Together with symbolsAtFrame this tracks how many tokens came from one frame; -1 means no
  // frame is being counted.
  int lastEmissionFrame = -1;
  int symbolsAtFrame = 0;
  int tokensDecoded = 0;
  while (time < limit) {
    dispatch::Task::checkCancellation();
    run.loadProjection(currentProjection());
    JointDecision jd = run.runJointDecision(time);
    int token = jd.token;
    float confidence = boundedConfidence(jd.probability);
    filterToken(token, confidence, jd);
    int d = run.durationFor(jd.durationIndex);
    // A second zero-duration token on the same frame is made to advance. After a token at frame 7
    // with duration 0, time is still 7; another one there gets duration 1, and decoding goes on at
    // frame 8.
    if (token != blankId && d == 0 && time == lastEmissionFrame && symbolsAtFrame > 0) d = 1;
    // A blank has to move at least one frame, or the loop below would score the same frame with
    // the same projection forever.
    int advance = token == blankId ? std::max(1, d) : d;
    int t = time;
    int next = t + advance;
    // Blanks do not change the prediction network's context, so this loop runs only the joint and
    // keeps the loaded projection. It ends at the first token or when the next frame reaches the
    // limit.
    while (token == blankId && next < limit) {
      t = next;
      dispatch::Task::checkCancellation();
      jd = run.runJointDecision(t);
      token = jd.token;
      confidence = boundedConfidence(jd.probability);
      filterToken(token, confidence, jd);
      d = run.durationFor(jd.durationIndex);
      advance = token == blankId ? std::max(1, d) : d;
      next = t + advance;
    }
    finalFrame = next;
    // A token whose advance reaches the limit is not recorded here: with a limit of 120, one at
    // frame 118 with duration 2 ends the loop, and finalFrame becomes 120.
    if (token == blankId || next >= limit) {
      time = next;
      continue;
    }
    // Counted before recording, so with a cap of 150 the 151st token stops the loop and is not
    // kept.
    if (++tokensDecoded > tdt.maxTokensPerChunk) break;
    record(token, confidence, globalFrameOffset + t, advance);

    bool forceOn = false;
    if (t == lastEmissionFrame) {
      ++symbolsAtFrame;
      // With a maximum of 2, a second token at frame 7 that advances to 8 brings the count to 2
      // and forces decoding on. With a maximum of 1, the last branch does this after every
      // recorded token.
      if (symbolsAtFrame < tdt.maxSymbolsPerStep)
        time = next;
      else
        forceOn = true;
    } else if (tdt.maxSymbolsPerStep > 1) {
      symbolsAtFrame = 1;
      lastEmissionFrame = t;
      time = next;
    } else {
      forceOn = true;
    }
    if (forceOn) {
      symbolsAtFrame = 0;
      lastEmissionFrame = -1;
      // Goes one frame beyond the token's own advance, so next 8 continues at 9. The cap keeps
      // time inside the limit when next is already the last frame.
      time = std::min(lastFrame, next + 1);
    }
  }

  // No later chunk will supply more context, so the joint is asked again around the end of the
  // audio. The flush stops after maxSymbolsPerStep steps or after consecutiveBlankLimit blanks in
  // a row; a token resets the blank count.
  if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
    int flushTime = finalFrame;
    int blanks = 0;
    const int maxFrame = view.count - 1;
    for (int step = 0; step < tdt.maxSymbolsPerStep && blanks < tdt.consecutiveBlankLimit; ++step) {
      dispatch::Task::checkCancellation();
      run.loadProjection(currentProjection());
      // The steps take turns between the running position, the last frame and the one before it,
      // all capped to the frames the view holds. With a limit and view of 120 frames and flushTime
      // at 121, the candidates are 119, 119 and 118.
      const int candidates[3] = {std::min(flushTime, maxFrame), std::min(lastFrame, maxFrame),
                                 std::min(std::max(0, limit - 2), maxFrame)};
      JointDecision jd = run.runJointDecision(candidates[step % 3]);
      float confidence = boundedConfidence(jd.probability);
      int d = run.durationFor(jd.durationIndex);
      if (jd.token == blankId) {
        ++blanks;
      } else {
        // flushTime can lie at or beyond the limit, so the timestamp is held to the last real
        // frame.
        record(jd.token, confidence, globalFrameOffset + std::min(lastFrame, flushTime), d);
        blanks = 0;
      }
      // Moves at least one frame even on duration 0, and stops at the limit.
      flushTime = std::min(limit, flushTime + std::max(1, d));
    }
  }

  // A further chunk can start with this projection and spare a prediction run; after the last
  // chunk it is dropped.
  decoderState.predictorOutput = isLastChunk ? nullptr : cached;
  decoderState.lastToken = runningLastToken;
  if (decoderState.lastToken) {
    const std::set<int>& punctuation =
        punctuationTokenIds ? *punctuationTokenIds : defaultPunctuationTokenIds();
    // Without the projection, the next chunk has to feed the punctuation token to the prediction
    // network again before its first joint call.
    if (punctuation.count(*decoderState.lastToken)) decoderState.predictorOutput = nullptr;
  }
  // The jump is how far decoding ran past this chunk: finalFrame 123 with a limit of 120 leaves 3,
  // which the next call adds to its context adjustment. It is negative when the token cap stopped
  // the loop early. The last chunk leaves none, as nothing follows it.
  if (isLastChunk)
    decoderState.timeJump.reset();
  else
    decoderState.timeJump = finalFrame - limit;
  return hypothesis;
}

}  // namespace drovan
