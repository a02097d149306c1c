/*
 * Renders one stretch of text in the voice of a prompt. The prompt audio is levelled and turned
 * into mel frames, whose rate per token sets how many frames to generate; the text encoder's rows
 * are spread over those frames, the flow decoder turns noise into mel over a fixed number of
 * steps, and the vocoder turns the generated part into samples. Model inputs have fixed sizes, so
 * shorter data is masked or padded. The working arrays are local to the call and the models come
 * from the store, which must have been loaded beforehand.
 */
#include "TTS/LuxTTS/LuxTtsSynthesizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/LuxTTS/LuxTtsConstants.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsMelExtractor.h"
#include "TTS/LuxTTS/LuxTtsModelStore.h"
#include "TTS/LuxTTS/LuxTtsSolver.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

namespace C = LuxTtsConstants;
using Array = std::shared_ptr<coreml::MLMultiArray>;
using Inputs = std::map<std::string, Array>;

// ln(1e-7) as a 32-bit float: the vocoder's frames past the generated ones.
constexpr float kSilentMel = -16.118095f;

const AppLogger& logger() {
  static const AppLogger instance(LuxTtsSynthesizer::logCategory);
  return instance;
}

// Callers write only the part they use and depend on the other elements being zero: the masks, for
// one, only ever write their ones.
Array makeZeroArray(std::vector<std::int64_t> shape, coreml::MLMultiArrayDataType type) {
  try {
    return coreml::MLMultiArray::make(std::move(shape), type);
  } catch (const std::exception& error) {
    throw LuxTtsError::inferenceFailed("allocation", errorDescription(error));
  }
}

// The cast is unchecked, so the array must hold float32; the int32 token array is cast separately
// where it is filled.
float* floats(const Array& array) { return static_cast<float*>(array->dataPointer()); }

Array floatScalar(float value) {
  auto array = makeZeroArray({1}, coreml::MLMultiArrayDataType::float32);
  floats(array)[0] = value;
  return array;
}

std::shared_ptr<coreml::MLFeatureProvider> predict(const std::string& stage,
                                                   const LuxTtsModelStore::Model& model,
                                                   const Inputs& inputs) {
  try {
    const coreml::MLDictionaryFeatureProvider provider(inputs);
    return model->prediction(provider);
  } catch (const std::exception& error) {
    // A cancellation keeps its own type, so callers can tell it from a failed stage.
    if (platform::isCancellation(error)) throw;
    throw LuxTtsError::inferenceFailed(stage, errorDescription(error));
  }
}

// Rows 0 … rows − 1 of `columns` values each from a float32 output whose last axis is
// contiguous, through the stride of its second-last axis.
void copyRows(const coreml::MLMultiArray& array, float* into, std::int64_t rows,
              std::int64_t columns, const std::string& stage) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const std::size_t rank = shape.size();
  // Checked before any copying, because another element type, a smaller shape or a spread-out last
  // axis would make the copies below read the wrong memory.
  if (array.dataType() != coreml::MLMultiArrayDataType::float32 || rank < 2 ||
      strides.back() != 1 || shape[rank - 1] < columns || shape[rank - 2] < rows) {
    throw LuxTtsError::inferenceFailed(
        stage, "unexpected output layout: shape " + ml::shapeText(shape) + " strides " +
                   ml::shapeText(strides) + " " + "dtype " +
                   std::to_string(static_cast<long>(array.dataType())) + " for " +
                   std::to_string(rows) + "\u00D7" + std::to_string(columns) + " read");
  }
  const auto* data = static_cast<const float*>(array.dataPointer());
  // Strides count elements, and a row may be padded: with 100 columns and a stride of 112, row 2
  // is read from element 224 and written at 200. Leading axes are read at index 0.
  const std::int64_t rowStride = strides[rank - 2];
  for (std::int64_t i = 0; i < rows; ++i) {
    std::memcpy(into + i * columns, data + i * rowStride,
                static_cast<std::size_t>(columns) * sizeof(float));
  }
}

std::shared_ptr<coreml::MLMultiArray> requireOutput(const coreml::MLFeatureProvider& output,
                                                    const std::string& name,
                                                    const std::string& stage,
                                                    const std::string& missing) {
  auto array = ml::arrayFeature(output, name);
  if (!array) throw LuxTtsError::inferenceFailed(stage, missing);
  return array;
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store)
    : store_(std::move(store)) {}

// promptAudio is taken by value because it is trimmed and scaled in place. Bad input and excessive
// lengths are refused before the first model runs.
LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(const std::vector<std::int64_t>& promptTokenIds,
                                                    const std::vector<std::int64_t>& tokenIds,
                                                    std::vector<float> promptAudio,
                                                    std::uint64_t seed, float speed) const {
  constexpr std::int64_t D = C::featDim;
  // Besides being unusable as a transcript, an empty prompt would put a zero divisor into the
  // duration estimate.
  if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
  if (tokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
  if (promptAudio.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
  // The negated comparison also refuses NaN.
  if (!(speed > 0.0f)) {
    throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " +
                                          foundation::floatDescription(speed) + ")");
  }

  // Trimmed before the level is measured, so the gain reflects only the audio that is used.
  if (promptAudio.size() > static_cast<std::size_t>(C::maxPromptSamples)) {
    promptAudio.resize(C::maxPromptSamples);
  }
  double sumOfSquares = 0.0;
  for (const float s : promptAudio) sumOfSquares += static_cast<double>(s) * s;
  const float meanSquare =
      static_cast<float>(sumOfSquares / static_cast<double>(promptAudio.size()));
  // Catches NaN samples as well as silence, and keeps the division by rms below from dividing by
  // zero.
  if (!(meanSquare > 0.0f)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
  const float rms = std::sqrt(meanSquare);
  // Only quiet prompts are changed. If the target were 0.1, a prompt at 0.05 would get a gain of
  // 2, and the output would be multiplied by 0.5 at the end.
  const bool boosted = rms < C::targetRms;
  if (boosted) {
    const float gain = C::targetRms / rms;
    for (float& s : promptAudio) s *= gain;
  }

  const auto mel = LuxTtsMelExtractor().extract(promptAudio);
  const auto P = static_cast<std::int64_t>(mel.size());
  if (P == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

  const auto T = static_cast<std::int64_t>(promptTokenIds.size() + tokenIds.size());
  // One position stays free after the last token, because the encoder's row T is used as the pad
  // embedding.
  if (T > C::maxTokens - 1) {
    throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(T) + " + pad slot > " +
                                    std::to_string(C::maxTokens));
  }
  // Prompt tokens go first, matching the frame axis, where the prompt's frames precede the
  // generated ones.
  std::vector<std::int64_t> allIds = promptTokenIds;
  allIds.insert(allIds.end(), tokenIds.begin(), tokenIds.end());
  const auto ids32 = LuxTtsSolver::int32TokenIds(allIds);

  // The estimate is compared as a float inside featuresLength before it becomes a count.
  const std::int64_t F =
      LuxTtsSolver::featuresLength(P, static_cast<std::int64_t>(promptTokenIds.size()),
                                   static_cast<std::int64_t>(tokenIds.size()), speed);
  const std::int64_t G = F - P;
  // The output is cut to (G − 1) hops, so a single frame would yield no samples. An infinite speed
  // also ends here, with G = 0.
  if (G <= 1) {
    throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(G) +
                                       " generated frames \u2014 text too short");
  }
  // Chosen before any inference, so text too long for the vocoder fails early.
  const int B = LuxTtsSolver::vocoderBucket(G);

  // Text encoder: T + 1 embedding rows, the last one the pad slot.
  auto tokens = makeZeroArray({1, C::maxTokens}, coreml::MLMultiArrayDataType::int32);
  auto textMask = makeZeroArray({1, C::maxTokens}, coreml::MLMultiArrayDataType::float32);
  std::copy(ids32.begin(), ids32.end(), static_cast<std::int32_t*>(tokens->dataPointer()));
  // One marks padding and zero a real token. Position T is masked too, although its output row is
  // still read below.
  std::fill(floats(textMask) + T, floats(textMask) + C::maxTokens, 1.0f);
  const auto encoder = store_->textEncoder();
  const auto encoded =
      predict("TextEncoder", encoder, {{"tokens", tokens}, {"padding_mask", textMask}});
  std::vector<float> embeddings(static_cast<std::size_t>((T + 1) * D));
  copyRows(*requireOutput(*encoded, "token_embeds", "TextEncoder", "no token_embeds"),
           embeddings.data(), T + 1, D, "TextEncoder");

  // Conditions: the prompt's scaled mel, the embeddings spread over the frames, the mask.
  const std::vector<std::int64_t> frameShape = {1, C::maxFrames, D};
  // Only the P prompt rows are written; the generated frames carry no speech condition. The scale
  // applied here is divided out again before the vocoder.
  auto speechCondition = makeZeroArray(frameShape, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t f = 0; f < P; ++f) {
    float* row = floats(speechCondition) + f * D;
    const auto& frame = mel[static_cast<std::size_t>(f)];
    for (std::int64_t d = 0; d < D; ++d) row[d] = frame[static_cast<std::size_t>(d)] * C::featScale;
  }
  // Values run from 0 to T, which is why T + 1 rows were copied. With T = 100 and F = 605, each
  // token covers 6 frames and the last 5 frames take row 100. Fewer frames than tokens throws
  // degenerateDuration.
  const auto index = LuxTtsSolver::tokensIndex(T, F);
  auto textCondition = makeZeroArray(frameShape, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t f = 0; f < F; ++f) {
    std::memcpy(floats(textCondition) + f * D,
                embeddings.data() + index[static_cast<std::size_t>(f)] * D, D * sizeof(float));
  }
  auto frameMask = makeZeroArray({1, C::maxFrames}, coreml::MLMultiArrayDataType::float32);
  std::fill(floats(frameMask) + F, floats(frameMask) + C::maxFrames, 1.0f);

  // Noise covers all F frames, the prompt's included, stored frame by frame with D values each.
  // The same seed gives the same starting state.
  auto state = LuxTtsSolver::gaussianNoise(seed, static_cast<std::size_t>(F * D));
  const auto grid = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
  const auto decoder = store_->fmDecoder();
  auto x = makeZeroArray(frameShape, coreml::MLMultiArrayDataType::float32);
  // The map shares ownership of x, so rewriting x's storage in the loop changes the decoder's
  // input without a new entry; only t is replaced at each step.
  Inputs decoderInputs = {{"x", x},
                          {"text_condition", textCondition},
                          {"speech_condition", speechCondition},
                          {"guidance_scale", floatScalar(C::guidanceScale)},
                          {"padding_mask", frameMask}};
  std::vector<float> velocity(state.size());
  // Step k goes from grid[k − 1] to grid[k], hence the start at 1; the stage names count from 0.
  for (int k = 1; k <= C::numSteps; ++k) {
    const auto tCur = static_cast<float>(grid[static_cast<std::size_t>(k - 1)]);
    const auto tNext = static_cast<float>(grid[static_cast<std::size_t>(k)]);
    const std::string stage = "FmDecoder step " + std::to_string(k - 1);
    decoderInputs["t"] = floatScalar(tCur);
    // Fills the first F rows only; the rows behind them are masked out and left untouched.
    std::copy(state.begin(), state.end(), floats(x));
    const auto output = predict(stage, decoder, decoderInputs);
    copyRows(*requireOutput(*output, "v", stage, "no v output"), velocity.data(), F, D, stage);
    const float ahead = 1.0f - tCur;
    // The same update as LuxTtsSolver::anchorEulerUpdate, done in place and in 32-bit floats. The
    // last step ends at time 1, where the time-0 term has no weight, so it moves straight to the
    // end point.
    if (k == C::numSteps) {
      for (std::size_t i = 0; i < state.size(); ++i) state[i] += ahead * velocity[i];
    } else {
      const float back = 1.0f - tNext;
      for (std::size_t i = 0; i < state.size(); ++i) {
        // Both end points are computed before state[i] is overwritten, since each needs the old
        // value.
        const float x1 = state[i] + ahead * velocity[i];
        const float x0 = state[i] - tCur * velocity[i];
        state[i] = back * x0 + tNext * x1;
      }
    }
  }

  // Vocoder: the generated frames, band-major, padded with silence to the bucket.
  auto melInput = makeZeroArray({1, D, B}, coreml::MLMultiArrayDataType::float32);
  const float inverseScale = 1.0f / C::featScale;
  for (std::int64_t m = 0; m < D; ++m) {
    float* band = floats(melInput) + m * B;
    for (std::int64_t j = 0; j < G; ++j) {
      // Transposes from frame-major to band-major and skips the P prompt frames. With P = 200 and
      // 100 bands, band 3 of generated frame 5 is read from 205 × 100 + 3 = 20503.
      band[j] = inverseScale * state[static_cast<std::size_t>((P + j) * D + m)];
    }
    // Padding with zero would not be silence: in the log domain zero stands for a magnitude of
    // one.
    std::fill(band + G, band + B, kSilentMel);
  }
  const std::string vocoderStage = "Vocoder" + std::to_string(B);
  // The first use of a bucket loads its model here, so a load error can still surface after the
  // decoder has finished.
  const auto vocoder = store_->vocoder(B);
  const auto rendered = predict(vocoderStage, vocoder, {{"mel", melInput}});
  const auto audio = requireOutput(*rendered, "audio", vocoderStage, "no audio output");
  const std::int64_t length = audio->shape().empty() ? audio->count() : audio->shape().back();
  // Drops the audio rendered from the padding, and never asks for more than the model returned.
  // With G = 200, at most 199 hops are kept.
  const std::int64_t n = std::min<std::int64_t>(length, (G - 1) * C::hop48k);
  LuxTtsSynthesisResult result;
  result.samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  if (n > 0) copyRows(*audio, result.samples.data(), 1, n, vocoderStage);
  const float restore = boosted ? rms / C::targetRms : 1.0f;
  // Clamped before scaling, so clipping happens at the vocoder's own level. The factor is below 1
  // when the prompt was boosted and 1 otherwise, so the result stays within [−1, 1].
  for (float& s : result.samples) s = std::clamp(s, -1.0f, 1.0f) * restore;

  logger().info("LuxTTS synth: prompt " + std::to_string(P) + " frames, generated " +
                std::to_string(G) + " frames " + "(bucket " + std::to_string(B) + "), " +
                std::to_string(n) + " samples @48kHz");
  // The narrowing is harmless because F was held to maxFrames. The redraw and pause counts keep
  // their zero defaults, as this method runs a single pass.
  result.promptFrames = static_cast<int>(P);
  result.generatedFrames = static_cast<int>(G);
  result.featuresLength = static_cast<int>(F);
  return result;
}

}  // namespace drovan
