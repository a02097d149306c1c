/*
 * Runs the four models in sequence, each fed from the output of the one before: prefill gives the
 * first logits and the key/value cache, the decode loop turns them into speech tokens, the flow
 * model makes a mel from the tokens and the vocoder makes samples from the mel. Sizes come from
 * the geometry, and they are checked before any raw copy that relies on them. One seeded generator
 * is used for sampling, then for the flow inputs, then for the vocoder inputs, so changing that
 * order changes the audio of a given seed.
 */
#include "TTS/Chatterbox/ChatterboxNanoSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "Shared/ML/FeatureArrays.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxMultiArray.h"
#include "TTS/Chatterbox/ChatterboxNanoSampler.h"
#include "TTS/Chatterbox/ChatterboxRandom.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLMultiArray.h"

namespace drovan {
namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using ChatterboxMultiArray::readFloats;
using ChatterboxMultiArray::requireCount;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
namespace Nano = ChatterboxNanoConstants;

constexpr int kVocab = Nano::outputVocabSize;
constexpr int kMelBins = 80;
constexpr int kEmbedding = 192;

// The default end is evaluated at each call, so leaving it out measures up to now.
double seconds(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double>(to - from).count();
}

Array floatArray(std::vector<std::int64_t> shape) {
  return coreml::MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

// Valid only for float32 arrays, such as those floatArray makes; the element type is not checked.
float* floats(const Array& array) { return static_cast<float*>(array->dataPointer()); }

}  // namespace

ChatterboxGeometry ChatterboxNanoSynthesizer::geometry(ChatterboxNanoOutputCapacity capacity) {
  ChatterboxGeometry g;
  g.prefillLength = Nano::prefillLength;
  g.maxContext = Nano::maxContext;
  g.hiddenSize = Nano::hiddenSize;
  g.layerCount = Nano::layerCount;
  // The first factor is widened so that the product is formed in 64 bits: 12 × 1 536 × 64 = 1 179
  // 648 values per layer.
  g.kvLayerSize = std::int64_t{Nano::kvHeads} * Nano::maxContext * Nano::headDim;
  g.maxNewTokens = Nano::maxNewTokens;
  g.flowTokenBucket = ChatterboxNanoOutputCapacities::flowTokenBucket(capacity);
  g.melFrameBucket = ChatterboxNanoOutputCapacities::melFrameBucket(capacity);
  return g;
}

ChatterboxNanoSynthesizer::ChatterboxNanoSynthesizer(ChatterboxNanoModels models)
    : models_(std::move(models)), geometry_(geometry(models_.capacity)) {}

// Takes the sizes as given and does not compare them with the capacity of the models, so the
// caller must pass a matching pair.
ChatterboxNanoSynthesizer::ChatterboxNanoSynthesizer(ChatterboxNanoModels models,
                                                     ChatterboxGeometry geometry)
    : models_(std::move(models)), geometry_(geometry) {}

std::int64_t ChatterboxNanoSynthesizer::tokenBudget() const {
  const auto prompt = static_cast<std::int64_t>(models_.voice->promptTokens.size());
  const std::int64_t bucket =
      std::min<std::int64_t>(geometry_.flowTokenBucket, geometry_.melFrameBucket / 2);
  // The flow model receives the prompt and the silence along with the generated tokens, so both
  // come off the bucket. A bucket of 250 with 500 mel frames and 100 prompt tokens leaves 250 −
  // 100 − 3 = 147.
  return std::max<std::int64_t>(0, bucket - prompt - Nano::silenceTokenCount);
}

// Checks nothing itself: conditioning rows, text tokens and the start row together must not exceed
// prefillLength, and each token must be a row of the text table. synthesize() makes sure of both
// first.
std::vector<float> ChatterboxNanoSynthesizer::buildPrefillEmbeddings(
    const std::vector<int>& textTokens) const {
  const auto& tables = *models_.tables;
  const auto& cond = models_.voice->condEmb;
  const std::int64_t H = geometry_.hiddenSize;
  std::vector<float> out(static_cast<std::size_t>(geometry_.prefillLength * H), 0.0f);
  // Write position that moves on with each copied row, so the blocks follow each other without
  // gaps.
  auto at =
      std::copy(cond.values.begin(), cond.values.begin() + cond.rows * cond.cols, out.begin());
  for (int token : textTokens) {
    const auto row = tables.textEmb.row(token);
    at = std::copy(row.begin(), row.end(), at);
  }
  const auto start = tables.speechEmb.row(Nano::startSpeechToken);
  std::copy(start.begin(), start.end(), at);
  return out;
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(
    const std::string& text, const Parameters& parameters) const {
  const auto& g = geometry_;
  if (!models_.prefill || !models_.decode || !models_.flow || !models_.vocoder ||
      !models_.tokenizer || !models_.tables || !models_.voice) {
    throw ChatterboxError::processingFailed("models unavailable");
  }
  const auto& tables = *models_.tables;
  const auto& voice = *models_.voice;
  const std::int64_t H = g.hiddenSize, frames = g.melFrameBucket;

  // The tables must fit the layout the loop indexes with (the loader checks the published
  // sizes; this also holds for sets assembled by hand).
  const auto fits = [&](const ChatterboxTables::Table& t, std::int64_t rows) {
    return t.cols == H && t.rows >= rows &&
           static_cast<std::int64_t>(t.values.size()) >= t.rows * t.cols;
  };
  const auto P = static_cast<std::int64_t>(voice.promptTokens.size());
  // A text table of any height passes, since each token id is tested against its rows below. The
  // prompt needs exactly two mel frames per token, because the prompt part of the flow's mel is
  // later skipped as 2 × P frames.
  if (!fits(tables.speechEmb, kVocab) || !fits(tables.textEmb, 0) || !fits(voice.condEmb, 0) ||
      voice.promptFeat.cols != kMelBins || voice.promptFeat.rows != 2 * P ||
      static_cast<std::int64_t>(voice.promptFeat.values.size()) < 2 * P * kMelBins ||
      voice.promptFeat.rows > frames || voice.embedding.size() != kEmbedding) {
    throw ChatterboxError::processingFailed("tables or voice do not fit the model layout");
  }

  std::vector<int> tokens;
  for (auto id : models_.tokenizer->encode(ChatterboxNanoTokenizer::normalize(text))) {
    if (id < 0 || id >= tables.textEmb.rows) {
      throw ChatterboxError::processingFailed("text token " + std::to_string(id) +
                                              " outside the text table");
    }
    tokens.push_back(static_cast<int>(id));
  }
  const auto T = static_cast<std::int64_t>(tokens.size());
  const std::int64_t C = voice.condEmb.rows;
  // Rows in use: 34 conditioning rows and 20 text tokens give 34 + 20 + 1 = 55, the last one being
  // the start-of-speech row.
  const std::int64_t L = C + T + 1;
  if (L > g.prefillLength) throw ChatterboxError::textTooLong(T, g.prefillLength - 1 - C);

  Result result;
  // Prefill.
  auto embeds = floatArray({1, g.prefillLength, H});
  const auto rows = buildPrefillEmbeddings(tokens);
  std::copy(rows.begin(), rows.end(), floats(embeds));
  // The embeddings have a fixed length padded with zeros, so input_length passes the number of
  // real rows.
  const coreml::MLDictionaryFeatureProvider prefillInput(std::map<std::string, Array>{
      {"inputs_embeds", embeds}, {"input_length", ml::int32Scalar(static_cast<std::int32_t>(L))}});
  const auto prefillStart = Clock::now();
  const auto prefillOut = models_.prefill->prediction(prefillInput);
  const auto prefillLogits = ml::arrayFeature(*prefillOut, "logits");
  const auto keys = ml::arrayFeature(*prefillOut, "kv_k");
  const auto values = ml::arrayFeature(*prefillOut, "kv_v");
  result.prefillSeconds = seconds(prefillStart);
  if (!prefillLogits || !keys || !values) {
    throw ChatterboxError::processingFailed("prefill outputs missing");
  }
  // Only the first 6 563 scores are sampled, so every id indexes a row of the speech table.
  requireCount(*prefillLogits, kVocab, "prefill logits");
  const std::int64_t cacheSize = g.layerCount * g.kvLayerSize;
  requireCount(*keys, cacheSize, "prefill kv_k");
  requireCount(*values, cacheSize, "prefill kv_v");

  // A new state for each call keeps one text's cache out of the next.
  const auto state = models_.decode->makeState();
  ChatterboxMultiArray::copyLayers(*keys, *state, "kv_k_", g.layerCount, g.kvLayerSize);
  ChatterboxMultiArray::copyLayers(*values, *state, "kv_v_", g.layerCount, g.kvLayerSize);

  // Generation.
  const auto decodeStart = Clock::now();
  auto logits = readFloats(*prefillLogits);
  auto stepEmbeds = floatArray({1, 1, H});
  auto curLen = coreml::MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  // The provider shares these two arrays, so the loop only overwrites their contents instead of
  // building an input for every step.
  const coreml::MLDictionaryFeatureProvider decodeInput(
      std::map<std::string, Array>{{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}});
  // Keeps the written positions inside the cache: with 1 536 positions and L = 55 the context
  // allows 1 480 steps, the last at position 1 534, unless maxNewTokens is lower. At least one
  // step is allowed.
  const std::int64_t stepLimit =
      std::max<std::int64_t>(1, std::min<std::int64_t>(g.maxContext - L - 1, g.maxNewTokens));
  const std::int64_t budget = tokenBudget();
  ChatterboxRandom generator{parameters.seed};
  std::vector<int> history;
  std::vector<std::int32_t> speech;

  const auto sample = [&](std::span<const int> past) {
    return ChatterboxNanoSampler::sampleNextToken(
        std::span<float>(logits.data(), kVocab), past, parameters.topK, generator,
        parameters.temperature, parameters.topP, parameters.repetitionPenalty);
  };

  // The first draw sees the start token as its past; later draws see only the sampled tokens.
  const int start[] = {Nano::startSpeechToken};
  int token = sample(start);
  while (true) {
    // Recorded before the stop test, so the stop token counts in decodeSteps.
    history.push_back(token);
    const auto sampled = static_cast<std::int64_t>(history.size());
    if (token == Nano::stopSpeechToken) break;
    // Ids from speechVocabSize up are not kept as speech, yet they still feed the next step and
    // the repetition penalty.
    if (token < Nano::speechVocabSize) speech.push_back(token);
    // Exactly the budget is accepted and one more throws, before another decode step is spent.
    // This bound also keeps the mel copy below inside its arrays.
    if (static_cast<std::int64_t>(speech.size()) > budget) {
      throw ChatterboxError::generationTooLong(static_cast<long long>(speech.size()), budget);
    }
    // The position written next is zero-based: with L = 55 the prefill filled 0 to 54, so the
    // first sampled token goes to 55 + 1 − 1 = 55.
    const auto row = tables.speechEmb.row(token);
    std::copy(row.begin(), row.end(), floats(stepEmbeds));
    *static_cast<std::int32_t*>(curLen->dataPointer()) = static_cast<std::int32_t>(L + sampled - 1);
    const auto out = models_.decode->prediction(decodeInput, *state);
    const auto stepLogits = ml::arrayFeature(*out, "logits");
    if (!stepLogits) throw ChatterboxError::processingFailed("decode outputs missing");
    requireCount(*stepLogits, kVocab, "decode logits");
    // Reaching the step limit is no error; the speech gathered so far goes on to the flow model.
    if (sampled >= stepLimit) break;
    // The sampler altered the old logits in place, so each draw starts from a fresh copy of the
    // model's output.
    logits = readFloats(*stepLogits);
    token = sample(history);
  }
  const auto decodeEnd = Clock::now();
  result.decodeSeconds = seconds(decodeStart, decodeEnd);
  result.decodeSteps = static_cast<int>(history.size());
  if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
  // Added after the budget check, which has already set room aside for these tokens.
  speech.insert(speech.end(), Nano::silenceTokenCount, Nano::silenceToken);
  const auto G = static_cast<std::int64_t>(speech.size());
  result.tokenCount = static_cast<int>(G);

  // Flow.
  const coreml::MLDictionaryFeatureProvider flowInput(
      ChatterboxSynthesizer::flowInputs(voice, speech, g.flowTokenBucket, frames, generator));
  const auto flowOut = models_.flow->prediction(flowInput);
  const auto mel = ml::arrayFeature(*flowOut, "mel");
  if (!mel) throw ChatterboxError::processingFailed("flow output missing");
  requireCount(*mel, kMelBins * frames, "flow mel");
  const auto flowEnd = Clock::now();
  result.flowSeconds = seconds(decodeEnd, flowEnd);

  // Vocoder: the generated frames of the flow's mel from frame 0 on.
  const std::int64_t F = 2 * G;
  const auto flowMel = readFloats(*mel);
  auto vocoderMel = floatArray({1, kMelBins, frames});
  for (std::int64_t b = 0; b < kMelBins; ++b) {
    // The mel is stored bin by bin, each with `frames` values. The prompt fills the first 2 × P of
    // them and is skipped: with P = 100 and G = 50, frames 200 to 299 move to 0 to 99. P + G stays
    // within half the frames, so the read ends inside the bin, and the rest of the vocoder input
    // stays outside the copy.
    const float* from = flowMel.data() + b * frames + 2 * P;
    std::copy(from, from + F, floats(vocoderMel) + b * frames);
  }
  auto [phase, noise] = ChatterboxSynthesizer::vocoderPhaseAndNoise(frames, generator);
  const coreml::MLDictionaryFeatureProvider vocoderInput(
      std::map<std::string, Array>{{"mel", vocoderMel}, {"phase_vec", phase}, {"noise", noise}});
  const auto vocoderOut = models_.vocoder->prediction(vocoderInput);
  const auto audio = ml::arrayFeature(*vocoderOut, "audio");
  if (!audio) throw ChatterboxError::processingFailed("vocoder output missing");
  result.samples = readFloats(*audio);
  // F tells how many frames carry speech, since the vocoder runs on the full frame bucket whatever
  // the length of the text.
  ChatterboxSynthesizer::trimAndFade(result.samples, F);
  result.vocoderSeconds = seconds(flowEnd);
  return result;
}

}  // namespace drovan
