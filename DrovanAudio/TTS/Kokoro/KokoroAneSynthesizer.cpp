/*
 * Turns phoneme ids and a voice style into audio by running the seven Core ML stages in a fixed
 * order, each fed from the outputs of earlier ones. Between stages the code converts arrays to the
 * number type the next input is given, and on the CPU it turns predicted durations into whole
 * frames, applies pauses and enforces the frame cap. StageRunner does the model lookup, error
 * wrapping and timing for each stage. The run keeps its state in locals, and cancellation is
 * tested between stages as well as being passed into each prediction.
 */
#include "TTS/Kokoro/KokoroAneSynthesizer.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "platform/Error.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;
using Inputs = std::map<std::string, Array>;
using Outputs = std::shared_ptr<coreml::MLFeatureProvider>;

// The copy gets a bare pointer with no length, so `values` must hold as many elements as the shape
// multiplies out to: {1, 128} reads 128 floats.
Array floats(std::span<const float> values, std::vector<std::int64_t> shape,
             MLMultiArrayDataType type) {
  auto array = MLMultiArray::make(std::move(shape), type);
  array->copyFromFloats(values.data());
  return array;
}

// Same rule as floats(): the shape, not the span, decides how many values are read.
Array ints(std::span<const std::int32_t> values, std::vector<std::int64_t> shape) {
  auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
  array->copyFromInt32(values.data());
  return array;
}

// A copy of `source` in `type`, keeping its shape.
Array converted(const MLMultiArray& source, MLMultiArrayDataType type) {
  auto array = MLMultiArray::make(source.shape(), type);
  // Raw bytes can be copied only when the type matches and the source has no gaps between
  // elements. Otherwise the values go through a float vector, which takes care of both.
  if (type == source.dataType() && source.isContiguous()) {
    std::memcpy(array->dataPointer(), source.dataPointer(),
                static_cast<std::size_t>(source.count()) * source.elementSize());
  } else {
    const auto values = source.toFloats();
    array->copyFromFloats(values.data());
  }
  return array;
}

// Runs single stages for one synthesis and writes each time into the caller's timings. It holds
// references only, so the lookup, token and timings must outlive it.
class StageRunner {
 public:
  StageRunner(const KokoroAneSynthesizer::ModelLookup& models,
              const platform::CancellationToken& token, KokoroAneStageTimings& timings)
      : models_(models), token_(token), timings_(timings) {}

  Outputs run(KokoroAneStage stage, const Inputs& inputs) {
    // An empty lookup and a lookup that returns null end in the same error, which names the
    // missing bundle.
    const auto model = models_ ? models_(stage) : nullptr;
    if (!model) {
      throw KokoroAneError::modelNotLoaded(std::string(KokoroAneStages::bundleName(stage)));
    }
    const coreml::MLDictionaryFeatureProvider provider(inputs);
    // The clock starts after the lookup, so time spent loading a model is not counted as stage
    // time.
    const auto started = std::chrono::steady_clock::now();
    Outputs outputs;
    try {
      outputs = model->prediction(provider, coreml::MLPredictionOptions{}, token_);
    } catch (const platform::Error& error) {
      // Cancellation passes through unchanged so that callers can tell it from a failure; other
      // errors are wrapped with the stage's name.
      if (error.isCancellation()) throw;
      throw KokoroAneError::predictionFailed(std::string(KokoroAneStages::rawValue(stage)),
                                             error.description());
    } catch (const std::exception& error) {
      throw KokoroAneError::predictionFailed(std::string(KokoroAneStages::rawValue(stage)),
                                             error.what());
    }
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - started;
    // Assigned, not added: a stage run twice would keep only its last time, and one that throws
    // keeps its old value.
    field(stage) = elapsed.count();
    return outputs;
  }

 private:
  double& field(KokoroAneStage stage) {
    switch (stage) {
      case KokoroAneStage::albert:
        return timings_.albert;
      case KokoroAneStage::postAlbert:
        return timings_.postAlbert;
      case KokoroAneStage::alignment:
        return timings_.alignment;
      case KokoroAneStage::prosody:
        return timings_.prosody;
      case KokoroAneStage::noise:
        return timings_.noise;
      case KokoroAneStage::vocoder:
        return timings_.vocoder;
      // Leaves the switch for the final return, so every path returns a reference.
      case KokoroAneStage::tail:
        break;
    }
    return timings_.tail;
  }

  const KokoroAneSynthesizer::ModelLookup& models_;
  const platform::CancellationToken& token_;
  KokoroAneStageTimings& timings_;
};

// A missing provider, a missing feature and a feature that is not an array all give the same
// error, so callers can dereference the result without a test.
Array output(const Outputs& outputs, KokoroAneStage stage, const std::string& name) {
  const auto value = outputs ? outputs->featureValue(name) : nullptr;
  auto array = value ? value->multiArrayValue() : nullptr;
  if (!array) {
    throw KokoroAneError::unexpectedOutputShape(std::string(KokoroAneStages::rawValue(stage)),
                                                "MLMultiArray for '" + name + "'", "nil");
  }
  return array;
}

// Checked up front because floats() later reads 128 values from each style without knowing its
// length.
void requireStyle(std::span<const float> style, const char* name) {
  if (style.size() != KokoroAneConstants::voicePackCols / 2) {
    throw KokoroAneError::invalidVoicePack(std::string(name) + " must be length 128, got " +
                                           std::to_string(style.size()));
  }
}

}  // namespace

std::int32_t KokoroAneSynthesizer::quantizeDuration(float value) {
  // Halves round away from zero, so 2.5 gives 3 frames, while 0.4 rounds to 0 and is raised to 1
  // below. Both limits are applied before the cast, which would be undefined for a value outside
  // the int32 range.
  const double rounded = std::round(static_cast<double>(value));
  if (rounded > KokoroAneConstants::maxAcousticFrames) return KokoroAneConstants::maxAcousticFrames;
  // Written as a negation so that NaN, which fails every comparison, also yields 1.
  if (!(rounded > 1)) return 1;
  return static_cast<std::int32_t>(rounded);
}

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(
    const Input& input, const ModelLookup& models, const platform::CancellationToken& token) {
  using S = KokoroAneStage;
  using Type = MLMultiArrayDataType;
  requireStyle(input.styleS, "style_s");
  requireStyle(input.styleTimbre, "style_timbre");
  token.checkCancellation();

  KokoroAneStageTimings timings;
  StageRunner runner(models, token, timings);
  const auto t = static_cast<std::int64_t>(input.inputIds.size());
  const auto inputIds = ints(input.inputIds, {1, t});
  // The arrays are exactly as long as the id list, with no padding, so the mask is 1 for every id:
  // 12 ids give two arrays of shape {1, 12}.
  const std::vector<std::int32_t> ones(input.inputIds.size(), 1);
  const auto attentionMask = ints(ones, {1, t});
  const auto styleS = floats(input.styleS, {1, 128}, Type::float16);
  // The timbre is needed in both types: the noise stage is given float32 and the vocoder float16.
  const auto timbre32 = floats(input.styleTimbre, {1, 128}, Type::float32);
  const auto timbre16 = floats(input.styleTimbre, {1, 128}, Type::float16);
  // A named float gives the one-element span something to point at.
  const float speedValue = input.speed;
  const auto speed = floats({&speedValue, 1}, {1}, Type::float16);

  const auto albert =
      runner.run(S::albert, {{"input_ids", inputIds}, {"attention_mask", attentionMask}});
  const auto bertDur = converted(*output(albert, S::albert, "bert_dur"), Type::float16);
  token.checkCancellation();

  const auto post = runner.run(S::postAlbert, {{"bert_dur", bertDur},
                                               {"input_ids", inputIds},
                                               {"style_s", styleS},
                                               {"speed", speed},
                                               {"attention_mask", attentionMask}});
  const auto predicted = output(post, S::postAlbert, "duration")->toFloats();
  // Must come before quantizing, which would turn NaN into 1 and infinity into the cap and so hide
  // a broken prediction.
  for (float value : predicted) {
    if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
  }
  std::vector<std::int32_t> durations(predicted.size());
  for (std::size_t i = 0; i < predicted.size(); ++i) durations[i] = quantizeDuration(predicted[i]);
  const std::vector<KokoroAnePauses::Span> spans(input.pauses.begin(), input.pauses.end());
  // Runs before the frames are summed, so that whatever the pauses do to the durations counts
  // towards the cap and reaches the alignment stage.
  const auto silence = KokoroAnePauses::adjustDurations(durations, spans);
  std::int64_t frames = 0;
  for (auto d : durations) frames += d;
  // Each duration is capped alone, but their sum can still be too large. A total equal to the cap
  // passes, and the check comes before the costlier stages that work on frames.
  if (frames > KokoroAneConstants::maxAcousticFrames) {
    throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
  }
  const auto predDur = ints(durations, {1, static_cast<std::int64_t>(durations.size())});
  const auto d = converted(*output(post, S::postAlbert, "d"), Type::float16);
  const auto tEn = converted(*output(post, S::postAlbert, "t_en"), Type::float16);
  token.checkCancellation();

  const auto aligned = runner.run(S::alignment, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
  const auto en = converted(*output(aligned, S::alignment, "en"), Type::float16);
  const auto asr = converted(*output(aligned, S::alignment, "asr"), Type::float16);
  token.checkCancellation();

  const auto prosodyOut = runner.run(S::prosody, {{"en", en}, {"style_s", styleS}});
  auto f0 = output(prosodyOut, S::prosody, "F0");
  auto n = output(prosodyOut, S::prosody, "N");
  // Without silent spans the model's own arrays are used as they are, which saves the round trip
  // through vectors.
  if (!silence.empty()) {
    auto f0Values = f0->toFloats();
    auto nValues = n->toFloats();
    KokoroAnePauses::silenceProsody(f0Values, nValues, silence, durations);
    // Rebuilt as float32 with the original shape, so the edited curve loses no precision before
    // the noise stage reads it.
    f0 = floats(f0Values, f0->shape(), Type::float32);
    n = floats(nValues, n->shape(), Type::float32);
  }
  token.checkCancellation();

  const auto f0Curve32 = converted(*f0, Type::float32);
  const auto noiseOut = runner.run(S::noise, {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}});
  token.checkCancellation();
  // Taken from the same curve as the noise stage's input, after any silencing, so both stages see
  // the same pauses.
  const auto f0Curve16 = converted(*f0, Type::float16);
  const auto nPred = converted(*n, Type::float16);
  const auto source0 = converted(*output(noiseOut, S::noise, "x_source_0"), Type::float16);
  const auto source1 = converted(*output(noiseOut, S::noise, "x_source_1"), Type::float16);

  const auto vocoderOut = runner.run(S::vocoder, {{"asr", asr},
                                                  {"F0_curve", f0Curve16},
                                                  {"N_pred", nPred},
                                                  {"x_source_0", source0},
                                                  {"x_source_1", source1},
                                                  {"style_timbre", timbre16}});
  token.checkCancellation();
  // The tail is given float32, unlike the vocoder's float16 inputs.
  const auto xPre = converted(*output(vocoderOut, S::vocoder, "x_pre"), Type::float32);

  // No cancellation test follows this run: once the tail has finished, the audio is returned.
  const auto tailOut = runner.run(S::tail, {{"x_pre", xPre}});
  // Text, phonemes and the fast-vocoder flag keep their defaults, as do the three version 3 times,
  // because this chain does not set them.
  KokoroAneSynthesisResult result;
  result.samples = output(tailOut, S::tail, "audio")->toFloats();
  result.sampleRate = KokoroAneConstants::sampleRate;
  result.encoderTokens = t;
  result.acousticFrames = frames;
  result.inputIds.assign(input.inputIds.begin(), input.inputIds.end());
  result.predictedDurations = std::move(durations);
  result.timings = timings;
  return result;
}

}  // namespace drovan
