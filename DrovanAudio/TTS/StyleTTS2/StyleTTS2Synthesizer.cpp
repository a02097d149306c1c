/*
 * Turns token ids and a reference mel into a waveform by running the store's models in sequence.
 * Text features and BERT states come first, then a style sampled from seeded noise and blended
 * with the reference style. Predicted durations stretch the per-token features to frames, from
 * which the source and decoder stages make the samples. Array sizes found in one stage (N, T, H,
 * M, F) shape the inputs of the next, so most outputs are checked before use. Nothing is kept
 * between calls, and the store must have been loaded beforehand, or its getters throw
 * notInitialized.
 */
#include "TTS/StyleTTS2/StyleTTS2Synthesizer.h"

#include <algorithm>
#include <map>
#include <string>

#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/StyleTTS2/StyleTTS2Constants.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2Glue.h"
#include "TTS/StyleTTS2/StyleTTS2ModelStore.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/Task.h"
#include "platform/Error.h"

namespace drovan {

namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using Inputs = std::map<std::string, Array>;
using Shape = std::vector<std::int64_t>;
using Model = StyleTTS2ModelStore::Model;
namespace Glue = StyleTTS2GlueOps;
namespace Arrays = StyleTTS2MultiArray;

constexpr std::int64_t kStyle = StyleTTS2Constants::styleDim;
constexpr std::int64_t kHalf = StyleTTS2Constants::refSplit;
// The decoder_pre output must hold this many channels of 2 × F values, and decoder_upsample is fed
// the same shape.
constexpr std::int64_t kDecoderChannels = 512;

const AppLogger& logger() {
  static const AppLogger instance(StyleTTS2Synthesizer::logCategory);
  return instance;
}

std::string count(std::int64_t values) { return std::to_string(values) + " values"; }

// Runs one stage under the current task's token, so a cancelled task can stop between or during
// stages. The caller's shared pointer keeps the model alive for the whole prediction, even if the
// store is unloaded meanwhile.
std::shared_ptr<coreml::MLFeatureProvider> run(const Model& model, const std::string& stage,
                                               const Inputs& inputs) {
  const coreml::MLDictionaryFeatureProvider provider(inputs);
  try {
    return model->prediction(provider, coreml::MLPredictionOptions{},
                             dispatch::Task::currentToken());
  } catch (const std::exception& error) {
    // Cancellation is rethrown as it is, so callers can tell it from a failed stage; other
    // standard exceptions become inferenceFailed with the stage's name.
    if (platform::isCancellation(error)) throw;
    throw StyleTTS2Error::inferenceFailed(stage, errorDescription(error));
  }
}

// The one output of a single-output stage: the first name the model describes.
Array single(const Model& model, const std::string& stage, const Inputs& inputs) {
  const auto output = run(model, stage, inputs);
  const auto& names = model->modelDescription().outputDescriptionsByName;
  Array array;
  if (!names.empty() && output) array = ml::arrayFeature(*output, names.begin()->first);
  if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
  return array;
}

// Every output of a multi-output stage, in ascending order of name.
std::vector<Array> several(const Model& model, const std::string& stage, const Inputs& inputs,
                           std::size_t expected) {
  const auto output = run(model, stage, inputs);
  const auto& names = model->modelDescription().outputDescriptionsByName;  // sorted
  // Callers pick outputs by position, so a model with one more or one fewer would shift their
  // meaning; the count is settled before any array is read.
  if (names.size() != expected) {
    throw StyleTTS2Error::inferenceFailed(
        stage,
        "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
  }
  std::vector<Array> arrays;
  for (const auto& [name, description] : names) {
    auto array = output ? ml::arrayFeature(*output, name) : nullptr;
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
    arrays.push_back(std::move(array));
  }
  return arrays;
}

// The width W of an output that must hold W values for each of `n` rows (W ≥ 1).
std::int64_t widthOf(const std::vector<float>& values, std::int64_t n, const std::string& stage,
                     const std::string& expected) {
  const auto size = static_cast<std::int64_t>(values.size());
  // The zero test comes on its own because 0 % n is 0 and would pass as width 0. For n = 10, 1280
  // values give 128 and 1285 are refused. Callers guarantee n ≥ 1, so the division is defined.
  if (size == 0 || size % n != 0)
    throw StyleTTS2Error::invalidTensorShape(stage, expected, count(size));
  return size / n;
}

// Both the reference and the sampled style must have this length before they are reshaped or
// blended.
void requireStyle(const std::vector<float>& style, const std::string& stage) {
  const auto size = static_cast<std::int64_t>(style.size());
  if (size != kStyle) {
    throw StyleTTS2Error::invalidTensorShape(stage, "[1, " + std::to_string(kStyle) + "]",
                                             count(size));
  }
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store)
    : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<std::int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel,
                                                    std::int64_t referenceMelFrames, float alpha,
                                                    float beta, std::uint64_t noiseSeed) const {
  // Inputs: sizes are settled before any model runs.
  const auto n = static_cast<std::int64_t>(tokenIds.size());
  // Rejected first because n is later a divisor in widthOf().
  if (n == 0) throw StyleTTS2Error::invalidTensorShape("tokens", "[1, N] with N >= 1", "[1, 0]");
  const std::int64_t bands = StyleTTS2Constants::melNMels;
  if (referenceMelFrames < 1) {
    throw StyleTTS2Error::invalidTensorShape("mel", "[1, 1, 80, frames] with frames >= 1",
                                             "frames = " + std::to_string(referenceMelFrames));
  }
  // The division comes first so that a huge frame count cannot overflow the product: past that
  // test, bands × frames is at most the array's size. With 800 values and 80 bands, 11 frames fail
  // the first test, 9 fail the second (720 values), and 10 pass.
  if (referenceMelFrames > static_cast<std::int64_t>(referenceMel.size()) / bands ||
      static_cast<std::int64_t>(referenceMel.size()) != bands * referenceMelFrames) {
    throw StyleTTS2Error::invalidTensorShape("mel",
                                             ml::shapeText(Shape{1, 1, bands, referenceMelFrames}),
                                             count(static_cast<std::int64_t>(referenceMel.size())));
  }
  // T is the fixed length BERT and the sampler run at, chosen by the same rule as in the store's
  // bertModel() and samplerModel(). With the default at 57, 40 tokens run at 57, 58 at 64 and 100
  // at 128. More tokens than the largest bucket holds throw here, before any model runs.
  const std::int64_t t = n <= StyleTTS2Constants::defaultBertTokens
                             ? StyleTTS2Constants::defaultBertTokens
                             : StyleTTS2ModelStore::resolveBucket(n);

  // 1. Text encoder: H × N features.
  const auto textMask = Arrays::makeFloat32(std::vector<float>(n, 0.0f), {1, n});
  // This stage gets exactly N positions without padding, unlike BERT. The same all-zero mask of
  // length N is passed again to the duration predictor.
  const auto textFeatures = Arrays::extractFloats(
      *single(store_->textEncoder(), "text_encoder",
              {{"tokens", Arrays::makeInt32(tokenIds, {1, n})},
               {"input_lengths", Arrays::makeInt32({static_cast<std::int32_t>(n)}, {1})},
               {"text_mask", textMask}}));
  const auto h = widthOf(textFeatures, n, "text_encoder", "[1, H, " + std::to_string(n) + "]");

  // 2. BERT on T positions: hidden states [1, T, D] and d_en [1, C, T], cut to N.
  std::vector<std::int32_t> padded(tokenIds);
  // Token ids are filled up with 0 to T, and the attention mask marks the first N positions with
  // 1, so the model can tell real tokens from padding.
  padded.resize(t, 0);
  std::vector<std::int32_t> attention(t, 0);
  std::fill_n(attention.begin(), n, 1);
  // Asks for the model by n, which selects the one built for t. In the sorted outputs, position 0
  // is read as the hidden states and position 1 as d_en.
  const auto bertOutputs = several(store_->bertModel(n), "bert",
                                   {{"tokens", Arrays::makeInt32(padded, {1, t})},
                                    {"attention_mask", Arrays::makeInt32(attention, {1, t})}},
                                   2);
  const auto hidden = Arrays::extractFloats(*bertOutputs[0]);
  const auto d = widthOf(hidden, t, "bert", "[1, " + std::to_string(t) + ", D]");
  const auto dEnShape = Arrays::shape(*bertOutputs[1]);
  // The shape is read here instead of using widthOf(), because the axis order matters: T must be
  // the last axis for the row copy below to cut the right values.
  if (dEnShape.size() != 3 || dEnShape[2] != t || dEnShape[1] < 1) {
    throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]",
                                             ml::shapeText(dEnShape));
  }
  const std::int64_t c = dEnShape[1];
  const auto dEnFull = Arrays::extractFloats(*bertOutputs[1]);
  // Guards the copy below, which reads up to c × t values.
  if (static_cast<std::int64_t>(dEnFull.size()) != c * t) {
    throw StyleTTS2Error::invalidTensorShape("bert.d_en", ml::shapeText(dEnShape),
                                             count(static_cast<std::int64_t>(dEnFull.size())));
  }
  // Each of the C rows keeps its first N values and loses the padding. With T = 57 and N = 10, row
  // 2 is read from offset 114 and written at offset 20. A plain resize would keep the wrong
  // values, since the padding sits at the end of every row.
  std::vector<float> dEn(static_cast<std::size_t>(c * n));
  for (std::int64_t row = 0; row < c; ++row)
    std::copy_n(dEnFull.begin() + row * t, n, dEn.begin() + row * n);

  // 3. Reference style.
  const auto refStyle = Arrays::extractFloats(
      *single(store_->refEncoder(), "ref_encoder",
              {{"mel", Arrays::makeFloat32(referenceMel, {1, 1, bands, referenceMelFrames})}}));
  requireStyle(refStyle, "ref_encoder");

  // 4. Sampled style from seeded noise: 256 initial values, then four blocks of 256.
  StyleTTS2NoiseSource noise(noiseSeed);
  // Both arrays come from one generator, so the order of the two draws is part of what a seed
  // means: swapping them would change the result for the same seed.
  const auto noiseInit = noise.nextGaussianArray(kStyle);
  const auto noisesAux = noise.nextGaussianArray(4 * kStyle);
  // The sampler receives the hidden states at their full padded length T, unlike d_en, because its
  // model is the one sized for T.
  const auto sampled = Arrays::extractFloats(
      *single(store_->samplerModel(n), "fused_diffusion_sampler",
              {{"noise_init", Arrays::makeFloat32(noiseInit, {1, 1, kStyle})},
               {"noises_aux", Arrays::makeFloat32(noisesAux, {4, 1, 1, kStyle})},
               {"embedding", Arrays::makeFloat32(hidden, {1, t, d})},
               {"features", Arrays::makeFloat32(refStyle, {1, kStyle})}}));
  requireStyle(sampled, "fused_diffusion_sampler");

  // 5. Blend, then the duration predictor: N × M prosody features and [1, N, L] logits.
  const auto style = Glue::blendStyle(sampled, refStyle, alpha, beta);
  const auto prosodic = Arrays::makeFloat32(style.s128, {1, kHalf});
  const auto durationOutputs = several(
      store_->durationPredictor(), "duration_predictor",
      {{"d_en", Arrays::makeFloat32(dEn, {1, c, n})}, {"s", prosodic}, {"text_mask", textMask}}, 2);
  const auto prosody = Arrays::extractFloats(*durationOutputs[0]);
  const auto m = widthOf(prosody, n, "duration_predictor", "[1, " + std::to_string(n) + ", M]");
  const auto logitsShape = Arrays::shape(*durationOutputs[1]);
  // Only logits with three axes can be checked against N here; other ranks go on to
  // roundDurations() as they are.
  if (logitsShape.size() == 3 && logitsShape[1] != n) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", L]",
                                             ml::shapeText(logitsShape));
  }
  const auto durations = Glue::roundDurations(*durationOutputs[1]);
  const auto alignment = Glue::buildAlignmentMatrix(durations);
  // F, the total number of frames over all tokens, sets the time axis of everything that follows.
  const std::int64_t f = alignment.totalFrames;
  logger().info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " +
                std::to_string(f) + " frames");

  // 6. Token features to frames, shifted by one frame.
  auto en = Glue::matmulAligned(Glue::transposeLast2D(prosody, n, m), m, n, alignment.matrix, f);
  auto asr = Glue::matmulAligned(textFeatures, h, n, alignment.matrix, f);
  // Both arrays are shifted together, so prosody and text features stay on the same frames.
  if (StyleTTS2Constants::applyHifiganAsrShift) {
    en = Glue::hifiganShift(en, m, f);
    asr = Glue::hifiganShift(asr, h, f);
  }

  // 7. F0, noise and harmonic source, then the two decoder halves.
  const auto sourceOutputs =
      several(store_->fusedF0nHarSource(), "fused_f0n_har_source",
              {{"en", Arrays::makeFloat32(en, {1, m, f})}, {"s", prosodic}}, 3);
  // Output order by name decides which curve is which: F0, then noise, then the harmonic source.
  // The first two go to decoder_pre and the third goes straight to decoder_upsample.
  const auto f0 = Arrays::extractFloats(*sourceOutputs[0]);
  const auto noiseCurve = Arrays::extractFloats(*sourceOutputs[1]);
  const auto harmonic = Arrays::extractFloats(*sourceOutputs[2]);
  const auto acoustic = Arrays::makeFloat32(style.ref128, {1, kHalf});
  const auto features = Arrays::extractFloats(
      *single(store_->decoderPre(), "decoder_pre",
              {{"asr", Arrays::makeFloat32(asr, {1, h, f})},
               {"f0_pred", Arrays::makeFloat32(f0, {1, static_cast<std::int64_t>(f0.size())})},
               {"n_pred",
                Arrays::makeFloat32(noiseCurve, {1, static_cast<std::int64_t>(noiseCurve.size())})},
               {"ref", acoustic}}));
  // Checked because the values are handed on under a fixed shape. For F = 100 the stage must
  // return 512 × 200 = 102400 values.
  if (static_cast<std::int64_t>(features.size()) != kDecoderChannels * 2 * f) {
    throw StyleTTS2Error::invalidTensorShape("decoder_pre",
                                             ml::shapeText(Shape{1, kDecoderChannels, 2 * f}),
                                             count(static_cast<std::int64_t>(features.size())));
  }
  auto waveform = Arrays::extractFloats(*single(
      store_->decoderUpsample(), "decoder_upsample",
      {{"x_pre", Arrays::makeFloat32(features, {1, kDecoderChannels, 2 * f})},
       {"ref", acoustic},
       {"har_source",
        Arrays::makeFloat32(harmonic, {1, 1, static_cast<std::int64_t>(harmonic.size())})}}));

  const auto trim = static_cast<std::size_t>(StyleTTS2Constants::tailTrimSamples);
  // Cuts the fixed tail. The comparison keeps the unsigned subtraction from wrapping round: a
  // waveform no longer than the tail becomes empty, so callers can receive an empty result without
  // an error.
  waveform.resize(waveform.size() > trim ? waveform.size() - trim : 0);
  return waveform;
}

}  // namespace drovan
