/*
 * Runs the two models for one window: encode packs the mel rows into a tensor and returns the
 * hidden states with their valid length, and generate decodes tokens from them one step at a time.
 * Each step feeds one token, its position, the masks and all layer caches, then turns the logits
 * into a token through penalty, ban and argmax. The caches returned by one step are the inputs of
 * the next, so steps cannot be reordered or skipped. All functions are static and keep their state
 * in locals, which leaves the loaded models as the only thing calls share.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Cohere/CoherePipeline.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

constexpr int kLayers = CohereAsrConfig::numDecoderLayers;
constexpr std::int64_t kHeads = CohereAsrConfig::numDecoderHeads;
constexpr std::int64_t kHeadDim = CohereAsrConfig::headDim;
constexpr std::int64_t kMelBins = CohereAsrConfig::numMelBins;
// generate indexes the prompt up to this length and derives its step limit from it, so it must
// equal the size of what promptSequence returns. The 9 in tokenBudget is this value less one.
constexpr std::size_t kPromptLength = 10;
// Finite on purpose of comparison: argmax starts at minus infinity, so a banned score still beats
// it if nothing else remains. It is written only to float scores; half precision could not hold
// it.
constexpr float kBanned = -1.0e9f;

// Elements [from, to) of a dense array set to `value`.
void setRange(MLMultiArray& array, std::int64_t from, std::int64_t to, float value) {
  // The lower bound is clamped to 0 but the upper one is not, so `to` must not exceed the element
  // count. An empty or reversed range writes nothing.
  for (std::int64_t i = std::max<std::int64_t>(0, from); i < to; ++i) array.setNumber(i, value);
}

// A [1, 1] int32 array: the token and position inputs of a decoder step.
ArrayPtr tokenArray(std::int32_t value) {
  auto array = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(array->dataPointer()) = value;
  return array;
}

std::string cacheName(const char* kind, int layer, bool output) {
  // Layer 3 gives "k_cache_3" as the input name and "k_cache_3_out" as the output name.
  return std::string(kind) + "_cache_" + std::to_string(layer) + (output ? "_out" : "");
}

}  // namespace

void CoherePipeline::zeroFill(MLMultiArray& array) {
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16:
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32:
      // All-zero bytes mean zero in these three types, so one memset does. It needs contiguous
      // storage: with gaps between rows, count times element size would not cover the whole array,
      // and the element loop below takes over.
      if (array.isContiguous()) {
        std::memset(array.dataPointer(), 0,
                    static_cast<std::size_t>(array.count()) * array.elementSize());
        return;
      }
      break;
    default:
      break;
  }
  for (std::int64_t i = 0; i < array.count(); ++i) array.setNumber(i, 0.0);
}

std::shared_ptr<MLMultiArray> CoherePipeline::makeCrossAttentionMask(
    std::int64_t encoderLength, std::int64_t validLength, MLMultiArrayDataType dataType) {
  auto mask = MLMultiArray::make({1, 1, 1, encoderLength}, dataType);
  zeroFill(*mask);
  // Zero leaves a frame visible and the masked value hides it. With 438 frames of which 13 are
  // valid, elements 13 to 437 are masked. The value is within half-precision range, so it works
  // for either float type.
  if (validLength < encoderLength) setRange(*mask, validLength, encoderLength, maskedValue);
  return mask;
}

std::shared_ptr<MLMultiArray> CoherePipeline::makeSelfAttentionMask(std::int64_t position,
                                                                    std::int64_t cacheLength,
                                                                    bool isStatic,
                                                                    MLMultiArrayDataType dataType) {
  // The growing mask covers just the slots filled so far, this step's included, so nothing in it
  // needs hiding.
  if (!isStatic) {
    auto mask = MLMultiArray::make({1, 1, 1, position + 1}, dataType);
    zeroFill(*mask);
    return mask;
  }
  auto mask = MLMultiArray::make({1, 1, 1, cacheLength}, dataType);
  zeroFill(*mask);
  // Slots 0 to `position` stay visible, the current one included. At position 2 of a 5-slot cache
  // the mask is 0, 0, 0, -10000, -10000, which keeps attention off slots that are still zero
  // filler.
  setRange(*mask, position + 1, cacheLength, maskedValue);
  return mask;
}

std::vector<float> CoherePipeline::floatScores(const MLMultiArray& logits) {
  std::vector<float> scores(static_cast<std::size_t>(logits.count()));
  // The raw copies are valid only for contiguous storage of the matching type; any other layout or
  // type goes through the array's own conversion.
  if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float16) {
    coreml::halfToFloat(static_cast<const std::uint16_t*>(logits.dataPointer()), scores.data(),
                        scores.size());
  } else if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float32) {
    std::memcpy(scores.data(), logits.dataPointer(), scores.size() * sizeof(float));
  } else {
    logits.copyToFloats(scores.data());
  }
  return scores;
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores,
                                            std::span<const int> history, float penalty) {
  if (penalty == 1.0f || history.empty()) return;
  // The set makes a token count once however often it occurred, so the penalty does not compound
  // with repeats.
  const std::set<int> seen(history.begin(), history.end());
  for (const int id : seen) {
    if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
    float& score = scores[static_cast<std::size_t>(id)];
    // Dividing a negative score would raise it, so negative ones are multiplied. With a penalty of
    // 2, a score of 3 becomes 1.5 and -3 becomes -6; both get less likely.
    score = score >= 0 ? score / penalty : score * penalty;
  }
}

// Bans each token that would complete an n-gram already present in the history. With size 3 and
// history 5 6 7 5 6, the last two tokens 5 6 also occur at the start, followed by 7, so 7 is
// banned.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, std::span<const int> history,
                                        int size) {
  const auto ban = [&](int id) {
    if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) {
      scores[static_cast<std::size_t>(id)] = kBanned;
    }
  };
  const auto n = static_cast<std::int64_t>(size);
  const auto h = static_cast<std::int64_t>(history.size());
  // A size below 1 switches the ban off. The length test keeps the start of the key below from
  // going negative.
  if (n < 1 || h < n - 1) return;
  // With single tokens the key would be empty, so every token of the history is banned directly.
  if (n == 1) {
    for (const int id : history) ban(id);
    return;
  }
  const auto key = history.subspan(static_cast<std::size_t>(h - (n - 1)));
  // The bound keeps the follower at i + n - 1 inside the history, so the key is never matched
  // against itself at the very end.
  for (std::int64_t i = 0; i + n <= h; ++i) {
    if (std::equal(key.begin(), key.end(), history.begin() + i)) ban(history[i + n - 1]);
  }
}

std::int64_t CoherePipeline::argmax(std::span<const float> scores) {
  float best = -std::numeric_limits<float>::infinity();
  std::int64_t index = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // The strict comparison keeps the first of equal scores and is false for NaN, so a NaN is
    // never chosen.
    if (scores[i] > best) {
      best = scores[i];
      index = static_cast<std::int64_t>(i);
    }
  }
  return index;
}

std::int64_t CoherePipeline::encoderValidFrames(std::int64_t featureLength,
                                                std::int64_t encoderSeqLen, std::int64_t melFrames,
                                                std::int64_t encoderFrames) {
  // Rounds up so that a partly covered encoder frame counts as valid: 100 mel frames give 100 ×
  // 438 / 3500 = 12.5, hence 13, and 3500 give exactly 438.
  const double scaled =
      std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                static_cast<double>(melFrames));
  // The limit is applied while still in floating point, so a huge length is cut before the
  // conversion to integer.
  const double limited = std::min(static_cast<double>(encoderSeqLen), scaled);
  // At least one frame stays visible, so the cross-attention mask never hides the whole encoder
  // output.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(limited));
}

CoherePipeline::Encoded CoherePipeline::encode(const std::vector<std::vector<float>>& mel,
                                               std::int64_t featureLength,
                                               const LoadedModels& models) {
  const auto frames = static_cast<std::size_t>(encoderMelFrames);
  if (mel.size() < static_cast<std::size_t>(kMelBins)) {
    throw CohereAsrError::encodingFailed("Encoder input needs 128 mel rows, got " +
                                         std::to_string(mel.size()));
  }
  // All rows are checked before anything is copied, because copy_n below reads a fixed 3500 values
  // from each without looking at its size.
  for (std::size_t m = 0; m < static_cast<std::size_t>(kMelBins); ++m) {
    if (mel[m].size() < frames) {
      throw CohereAsrError::encodingFailed("Encoder input needs 3500 mel frames, row " +
                                           std::to_string(m) + " has " +
                                           std::to_string(mel[m].size()));
    }
  }
  auto features =
      MLMultiArray::make({1, kMelBins, encoderMelFrames}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(features->dataPointer());
  for (std::size_t m = 0; m < static_cast<std::size_t>(kMelBins); ++m) {
    // Rows are laid end to end, so value t of row m sits at m × 3500 + t, matching the [1, mel
    // bins, frames] shape. Values beyond 3500 are ignored.
    std::copy_n(mel[m].begin(), frames, out + m * frames);
  }
  // The model input is a 32-bit integer, so the length is clamped before narrowing instead of
  // wrapping around.
  const auto length = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(featureLength, 0, std::numeric_limits<std::int32_t>::max()));
  const coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, ArrayPtr>{
      {"input_features", features}, {"feature_length", ml::int32Scalar(length)}});
  const auto outputs = models.encoder->prediction(inputs);
  auto hidden = ml::arrayFeature(*outputs, "hidden_states");
  if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  // Dimension 1 is read as the frame count here and again in generate, so the rank must be checked
  // first.
  if (hidden->shape().size() < 2) {
    throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " +
                                         ml::shapeText(hidden->shape()) +
                                         "; expected [1, frames, …]");
  }
  const std::int64_t encoderLength = hidden->shape()[1];
  return {hidden,
          encoderValidFrames(featureLength, encoderLength, encoderMelFrames, encoderFrames)};
}

CoherePipeline::Generated CoherePipeline::generate(const Encoded& encoded,
                                                   const LoadedModels& models, Language language,
                                                   std::int64_t maxNewTokens,
                                                   float repetitionPenalty, int noRepeatNgram) {
  const std::vector<int> prompt = CohereAsrConfig::promptSequence(language);
  const std::int64_t cacheLength = models.cacheLength;
  const auto dataType = models.cacheDataType;
  const bool isStatic = usesStaticSelfMask(models.decoderVariant);
  const std::vector<std::int64_t> cacheShape{1, kHeads, cacheLength, kHeadDim};

  // Every call starts from its own zeroed caches, so nothing carries over between windows or
  // between threads sharing the models.
  std::vector<ArrayPtr> keys, values;
  for (int layer = 0; layer < kLayers; ++layer) {
    keys.push_back(MLMultiArray::make(cacheShape, dataType));
    values.push_back(MLMultiArray::make(cacheShape, dataType));
    zeroFill(*keys.back());
    zeroFill(*values.back());
  }
  const std::int64_t encoderLength = encoded.hiddenStates->shape().at(1);
  const auto crossMask = makeCrossAttentionMask(encoderLength, encoded.validFrames, dataType);

  Generated result;
  // The last prompt step already produces a token, so N new tokens take 9 + N steps: a budget of
  // 99 needs 108. The cache length is the other limit, since the step number is also the position
  // and each step needs its own slot.
  const std::int64_t maxSteps =
      std::min(cacheLength, static_cast<std::int64_t>(kPromptLength) + maxNewTokens - 1);
  // Reached with an empty cache, for example; no decoder call is made, and the empty result is
  // marked as capped.
  if (maxSteps < 1) {
    result.capped = true;
    return result;
  }
  std::vector<int> history;
  int fed = prompt[0];
  for (std::int64_t step = 0;; ++step) {
    // The encoder states and the cross mask are the same arrays at every step; token, position and
    // self-attention mask are rebuilt because they depend on the step.
    std::map<std::string, ArrayPtr> inputs{
        {"input_id", tokenArray(fed)},
        {"position_id", tokenArray(static_cast<std::int32_t>(step))},
        {"encoder_hidden_states", encoded.hiddenStates},
        {"cross_attention_mask", crossMask},
        {"attention_mask", makeSelfAttentionMask(step, cacheLength, isStatic, dataType)}};
    for (int layer = 0; layer < kLayers; ++layer) {
      inputs[cacheName("k", layer, false)] = keys[static_cast<std::size_t>(layer)];
      inputs[cacheName("v", layer, false)] = values[static_cast<std::size_t>(layer)];
    }
    const auto outputs =
        models.decoder->prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    const auto logits = ml::arrayFeature(*outputs, "logits");
    if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
    auto scores = floatScores(*logits);
    applyRepetitionPenalty(scores, history, repetitionPenalty);
    applyNoRepeatNgram(scores, history, noRepeatNgram);
    const auto chosen = static_cast<int>(argmax(scores));
    history.push_back(fed);

    // Steps 0 to 8 only load the prompt into the caches, and their predictions are thrown away.
    // Step 9 feeds the last prompt token and gives the first real prediction.
    if (step >= static_cast<std::int64_t>(kPromptLength) - 1) {
      // The end token returns before it is stored, so it never appears in the result, and `capped`
      // stays false.
      if (chosen == CohereAsrConfig::SpecialTokens::eosToken) return result;
      result.tokens.push_back(chosen);
    }
    for (int layer = 0; layer < kLayers; ++layer) {
      auto key = ml::arrayFeature(*outputs, cacheName("k", layer, true));
      auto value = ml::arrayFeature(*outputs, cacheName("v", layer, true));
      if (!key || !value) {
        throw CohereAsrError::decodingFailed("Missing updated cache for layer " +
                                             std::to_string(layer));
      }
      // These arrays go straight back in as the next inputs, so a wrong shape is reported here
      // with its layer rather than surfacing in the next prediction.
      if (key->shape() != cacheShape || value->shape() != cacheShape) {
        throw CohereAsrError::decodingFailed(
            "Updated cache for layer " + std::to_string(layer) + " has shape " +
            ml::shapeText(key->shape() != cacheShape ? key->shape() : value->shape()) +
            "; expected " + ml::shapeText(cacheShape));
      }
      keys[static_cast<std::size_t>(layer)] = std::move(key);
      values[static_cast<std::size_t>(layer)] = std::move(value);
    }
    // Checked after the token is stored, so a token produced on the last permitted step is kept.
    // With a budget of 0 the loop ends after step 8 with no tokens and `capped` set.
    if (step + 1 == maxSteps) {
      result.capped = true;
      return result;
    }
    // The prompt is forced whatever the model predicted; from step 9 on, the model's own choice
    // becomes the next input.
    fed = step + 1 < static_cast<std::int64_t>(kPromptLength)
              ? prompt[static_cast<std::size_t>(step + 1)]
              : chosen;
  }
}

}  // namespace drovan
