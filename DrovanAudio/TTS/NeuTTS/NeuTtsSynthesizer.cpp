/*
 * Turns text into audio samples by running three models in turn. synthesize() builds the prompt,
 * runs the prefill model once, copies its key and value caches into a new decode state, then
 * samples one token at a time and feeds it back with its position. The generated ids become codec
 * codes and the codec model turns them into samples. The copy has to precede the first decode
 * step, which continues from the cached prompt. The random state, decode state and input arrays
 * belong to a single call, and models_ is only read.
 */
#include "TTS/NeuTTS/NeuTtsSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "Shared/ML/FeatureArrays.h"
#include "TTS/NeuTTS/NeuTtsConstants.h"
#include "TTS/NeuTTS/NeuTtsPrompt.h"
#include "TTS/Shared/SplitMix64.h"
#include "accelerate/Half.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace drovan {
namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr const char* kDomain = "DrovanAudio.NeuTtsSynthesizer.SynthesisError";
constexpr std::string_view kEndToken = "<|SPEECH_GENERATION_END|>";
// Floor for the temperature, which keeps its inverse finite at about 1,000,000.
constexpr float kMinTemperature = 0.000001f;
constexpr std::int64_t kLayerSize = NeuTtsConstants::kvLayerSize;
constexpr int kLayers = NeuTtsConstants::layerCount;

// Measured on the steady clock, so changes to the system time do not distort the timings.
double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

Array int32Array(std::vector<std::int64_t> shape) {
  return coreml::MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
}

std::int32_t* ints(const Array& array) { return static_cast<std::int32_t*>(array->dataPointer()); }

// A prefill cache output holding every layer as contiguous float32 values.
void requireCache(const coreml::MLMultiArray& cache, const std::string& name) {
  // copyPrefillCache() reads through the raw pointer, 28 layers of 1,048,576 values or 29,360,128
  // floats per cache, so type, layout and size are all settled here. A larger array is accepted.
  if (cache.dataType() != MLMultiArrayDataType::float32 || !cache.isContiguous() ||
      cache.count() < kLayers * kLayerSize || cache.dataPointer() == nullptr) {
    throw NeuTtsSynthesizer::SynthesisError::missingOutput(name);
  }
}

// A writable contiguous float16 state buffer of exactly one layer.
coreml::MLMultiArray& stateBuffer(const coreml::MLState& state, const std::string& name) {
  // The result does not own the buffer, so the caller keeps the state alive while using it. The
  // size must match exactly because a whole layer is written.
  const auto& buffers = state.buffers();
  const auto found = buffers.find(name);
  if (found == buffers.end() || !found->second) {
    throw NeuTtsSynthesizer::SynthesisError::missingOutput(name);
  }
  auto& buffer = *found->second;
  if (buffer.dataType() != MLMultiArrayDataType::float16 || buffer.count() != kLayerSize ||
      !buffer.isContiguous() || buffer.dataPointer() == nullptr) {
    throw NeuTtsSynthesizer::SynthesisError::missingOutput(name);
  }
  return buffer;
}

}  // namespace

NeuTtsSynthesizer::SynthesisError::SynthesisError(Kind kind, std::string description)
    : platform::Error(kDomain, static_cast<long>(kind), std::move(description)), kind_(kind) {}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::missingOutput(
    const std::string& name) {
  SynthesisError error(Kind::missingOutput,
                       "Model output '" + name + "' missing or has unexpected type");
  error.payload_ = name;
  return error;
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::noSpeechGenerated() {
  return SynthesisError(Kind::noSpeechGenerated, "The language model produced no speech tokens");
}

NeuTtsSynthesizer::SynthesisError NeuTtsSynthesizer::SynthesisError::invalidTopK(int topK) {
  SynthesisError error(Kind::invalidTopK,
                       "Top-K must be at least 1 (got " + std::to_string(topK) + ")");
  // Kept as text, so every kind shares the one payload field.
  error.payload_ = std::to_string(topK);
  return error;
}

NeuTtsSynthesizer::NeuTtsSynthesizer(NeuTtsModels models) : models_(std::move(models)) {}

// Keeps the K best scores in unsorted slots, applies a softmax to them and walks the slots with
// one random draw. The result is an index into `logits`, or nothing when no score was accepted.
std::optional<std::int64_t> NeuTtsSynthesizer::sampleTopK(std::span<const float> logits, int topK,
                                                          std::optional<std::int64_t> excluding,
                                                          std::uint64_t& rng, float temperature) {
  // A topK below 1 acts as 1 here; synthesize() refuses it earlier.
  const auto K = static_cast<std::size_t>(std::max(topK, 1));
  // An id of −1 with a score of −∞ marks an empty slot.
  std::vector<std::int64_t> ids(K, -1);
  std::vector<float> scores(K, -std::numeric_limits<float>::infinity());
  std::size_t weakest = 0;
  std::size_t filled = 0;
  // No real id is −1, so without an exclusion nothing is skipped.
  const std::int64_t skip = excluding.value_or(-1);
  for (std::size_t id = 0; id < logits.size(); ++id) {
    // The comparison is strict: on a tie with the weakest kept score the earlier id stays, and a
    // score of −∞ never takes a slot.
    const float score = logits[id];
    // A NaN fails the comparison, so it never enters.
    if (!(score > scores[weakest]) || static_cast<std::int64_t>(id) == skip) continue;
    // With K = 2 and scores 1, 3, 2: ids 0 and 1 fill the two slots, then id 2 replaces id 0,
    // leaving ids {2, 1} with scores {2, 3}.
    if (ids[weakest] < 0) ++filled;
    ids[weakest] = static_cast<std::int64_t>(id);
    scores[weakest] = score;
    // The lowest slot holding the smallest score.
    weakest = 0;
    for (std::size_t s = 1; s < K; ++s) {
      if (scores[s] < scores[weakest]) weakest = s;
    }
  }
  // Slots fill in slot order, so the filled ones are the first `filled`.
  if (filled == 0) return std::nullopt;

  // Subtracting the best score makes the largest exponent 0, so exp() cannot overflow for finite
  // scores. Scores {2, 3} at temperature 1 give weights 0.368 and 1, or 0.269 and 0.731 once
  // normalized. Empty slots get weight 0.
  float best = -std::numeric_limits<float>::infinity();
  for (const float score : scores) {
    if (score > best) best = score;
  }
  // At the floor a score gap of 0.001 becomes an exponent of about −1000, which is 0 in float, so
  // the choice is in effect the highest score.
  const float t = temperature <= kMinTemperature ? kMinTemperature : temperature;
  const float inverse = 1.0f / t;
  std::vector<float> weights(K);
  float sum = 0;
  for (std::size_t s = 0; s < K; ++s) {
    weights[s] = std::exp((scores[s] - best) * inverse);
    sum += weights[s];
  }
  // Also catches a NaN sum, which a score of +∞ causes through ∞ − ∞. Slot 0 is filled by now, and
  // `rng` is not advanced on this path.
  if (!(sum > 0)) return ids[0];
  for (auto& weight : weights) weight /= sum;

  // The upper 53 bits scaled by 2^−53 give a double below 1, which may round up to 1 as a float.
  // With weights 0.269 and 0.731, a draw of 0.5 leaves 0.231 after slot 0 and ends in slot 1.
  float u = static_cast<float>(static_cast<double>(splitMix64Next(rng) >> 11) * 0x1.0p-53);
  for (std::size_t s = 0; s < K; ++s) {
    u -= weights[s];
    if (u <= 0) return ids[s];
  }
  // Rounding left a little of the draw: the last candidate, never an empty slot.
  return ids[filled - 1];
}

std::vector<float> NeuTtsSynthesizer::floatValues(const coreml::MLMultiArray& array) {
  const auto type = array.dataType();
  if (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32) {
    throw SynthesisError::missingOutput("unexpected dataType " +
                                        std::to_string(static_cast<long>(type)));
  }
  // Flattens the array in element order. For logits the index then serves as the token id, so the
  // array has to hold the scores of a single position.
  std::vector<float> values(static_cast<std::size_t>(array.count()), 0.0f);
  // A raw copy is right only for gapless storage; other layouts go through the array's own copy.
  if (!array.isContiguous()) {
    array.copyToFloats(values.data());
  } else if (type == MLMultiArrayDataType::float16) {
    accelerate::convertHalfToFloat(static_cast<const accelerate::Float16Bits*>(array.dataPointer()),
                                   values.data(), values.size());
  } else {
    std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
  }
  return values;
}

void NeuTtsSynthesizer::copyPrefillCache(coreml::MLState& state, const coreml::MLMultiArray& keys,
                                         const coreml::MLMultiArray& values) {
  requireCache(keys, "kv_k");
  requireCache(values, "kv_v");
  // All 56 buffer and source pairs (28 layers, keys and values) are collected before anything is
  // written, so a missing or unsuitable buffer throws with the state still untouched.
  std::vector<std::pair<coreml::MLMultiArray*, const float*>> copies;
  for (int i = 0; i < kLayers; ++i) {
    // Layers lie one after another in the prefill output: layer 2 starts at value 2,097,152.
    const auto offset = i * kLayerSize;
    copies.emplace_back(&stateBuffer(state, "kv_k_" + std::to_string(i)),
                        static_cast<const float*>(keys.dataPointer()) + offset);
    copies.emplace_back(&stateBuffer(state, "kv_v_" + std::to_string(i)),
                        static_cast<const float*>(values.dataPointer()) + offset);
  }
  for (const auto& [buffer, source] : copies) {
    accelerate::convertFloatToHalf(source,
                                   static_cast<accelerate::Float16Bits*>(buffer->dataPointer()),
                                   static_cast<std::size_t>(kLayerSize));
  }
}

std::vector<float> NeuTtsSynthesizer::decodeCodec(std::span<const std::int64_t> codes) const {
  // Codes beyond the limit are cut off: 2000 codes of 480 samples are 960,000 samples, or 40
  // seconds. synthesize() never passes an empty span.
  const auto n = std::min<std::size_t>(codes.size(), NeuTtsConstants::maxCodecCodes);
  auto input = int32Array({1, static_cast<std::int64_t>(n)});
  for (std::size_t i = 0; i < n; ++i) ints(input)[i] = static_cast<std::int32_t>(codes[i]);
  const coreml::MLDictionaryFeatureProvider features(
      std::map<std::string, Array>{{"codes", input}});
  const auto output = models_.codec->prediction(features);
  const auto audio = ml::arrayFeature(*output, "audio");
  if (!audio) throw SynthesisError::missingOutput("audio");
  return floatValues(*audio);
}

NeuTtsSynthesizer::Result NeuTtsSynthesizer::synthesize(const std::string& text,
                                                        const std::string& speaker,
                                                        const std::string& emotion,
                                                        float temperature, int topK,
                                                        std::uint64_t seed) const {
  const auto& speakers = NeuTtsConstants::speakers;
  // Comes first because the name becomes part of the file path below, so only listed names get
  // there.
  if (std::find(speakers.begin(), speakers.end(), speaker) == speakers.end()) {
    throw NeuTtsPrompt::PromptError::unknownSpeaker(speaker);
  }
  const auto reference =
      NeuTtsPrompt::SpeakerReference::read(models_.repoDir / "samples" / (speaker + ".json"));
  const auto& tokenizer = *models_.tokenizer;
  const auto prompt = NeuTtsPrompt::build(text, reference, emotion, tokenizer);
  // The end token and topK are checked before the prefill, so a bad setting fails before any model
  // has run.
  const auto endToken = tokenizer.tokenId(kEndToken);
  if (!endToken) throw NeuTtsPrompt::PromptError::missingSpecialToken(std::string(kEndToken));
  if (topK < 1) throw SynthesisError::invalidTopK(topK);

  Result result;
  // Prefill.
  auto started = Clock::now();
  // The model's input is always 768 ids wide; input_len tells it how many of them are the prompt.
  auto inputIds = int32Array({1, NeuTtsConstants::prefillLength});
  for (std::size_t i = 0; i < prompt.size(); ++i)
    ints(inputIds)[i] = static_cast<std::int32_t>(prompt[i]);
  const auto promptLength = static_cast<std::int64_t>(prompt.size());
  const coreml::MLDictionaryFeatureProvider prefillInput(std::map<std::string, Array>{
      {"input_ids", inputIds},
      {"input_len", ml::int32Scalar(static_cast<std::int32_t>(promptLength))}});
  const auto prefillOutput = models_.prefill->prediction(prefillInput);
  const auto logitsLast = ml::arrayFeature(*prefillOutput, "logits_last");
  const auto keys = ml::arrayFeature(*prefillOutput, "kv_k");
  const auto values = ml::arrayFeature(*prefillOutput, "kv_v");
  if (!logitsLast || !keys || !values) throw SynthesisError::missingOutput("logits_last/kv_k/kv_v");
  result.prefillSeconds = seconds(started);

  // A new state per call keeps syntheses apart. The time of this copy counts neither as prefill
  // nor as decode.
  const auto state = models_.decode->makeState();
  copyPrefillCache(*state, *keys, *values);

  // Decode.
  started = Clock::now();
  // Works on a copy of the seed, so each call starts the same random sequence again.
  std::uint64_t rng = seed;
  // The first token is drawn from the prefill's scores, each later one from the decode step before
  // it.
  auto scores = floatValues(*logitsLast);
  auto tokenInput = int32Array({1, 1});
  auto positionInput = int32Array({1});
  // A prompt of 300 ids fills positions 0 to 299, so the first generated token is fed at 300.
  std::int64_t position = promptLength;
  std::vector<std::int64_t> generated;
  // Ends without an error in three ways: no candidate, the end token, or a full cache. After a
  // 768-id prompt, positions 768 to 2046 leave room for at most 1279 tokens.
  while (true) {
    // The end token is barred from the first 50 draws; the 51st is the first that may choose it.
    const bool endAllowed =
        static_cast<std::int64_t>(generated.size()) >= NeuTtsConstants::minNewTokens;
    const auto token =
        sampleTopK(scores, topK, endAllowed ? std::nullopt : endToken, rng, temperature);
    // No candidate at all (every score NaN, or only the excluded one): stop as at the end
    // token, without feeding anything.
    if (!token) break;
    // Recorded before the end test, so generatedTokens includes the end token although it is never
    // fed.
    generated.push_back(*token);
    if (*token == *endToken) break;
    ints(tokenInput)[0] = static_cast<std::int32_t>(*token);
    ints(positionInput)[0] = static_cast<std::int32_t>(position);
    const coreml::MLDictionaryFeatureProvider stepInput(
        std::map<std::string, Array>{{"input_ids", tokenInput}, {"cur_len", positionInput}});
    const auto stepOutput = models_.decode->prediction(stepInput, *state);
    const auto logits = ml::arrayFeature(*stepOutput, "logits");
    if (!logits) throw SynthesisError::missingOutput("logits");
    scores = floatValues(*logits);
    // The last token ever fed sits at position 2046: position 2047 of the cache stays unused.
    if (position + 1 == NeuTtsConstants::maxContext - 1) break;
    ++position;
  }
  result.decodeSeconds = seconds(started);
  result.generatedTokens = static_cast<int>(generated.size());

  // Sampling is not limited to speech ids, so other ids are filtered out here, and the result can
  // be empty even though tokens were generated.
  const auto codes = NeuTtsPrompt::codecCodes(generated, tokenizer);
  if (codes.empty()) throw SynthesisError::noSpeechGenerated();
  result.codeCount = static_cast<int>(codes.size());

  started = Clock::now();
  result.samples = decodeCodec(codes);
  result.codecSeconds = seconds(started);
  return result;
}

}  // namespace drovan
