/*
 * Runs four models in sequence, passing data between them as plain float buffers that are indexed
 * directly, so sizes are checked before use. The prefill's cache is copied into a decode state
 * made for the call; each loop turn then embeds the last token, runs the decode model and samples
 * the next token. The collected speech tokens feed the flow model, whose frames for the voice
 * prompt are cut away before the vocoder. One random generator passes through sampling, flow
 * noise, vocoder phases and vocoder noise in that order.
 */
#include "TTS/Chatterbox/ChatterboxSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <span>
#include <utility>

#include "Shared/ML/FeatureArrays.h"
#include "TTS/Chatterbox/ChatterboxAlignmentAnalyzer.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxMultiArray.h"
#include "TTS/Chatterbox/ChatterboxRandom.h"
#include "TTS/Chatterbox/ChatterboxSampler.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLMultiArray.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using ChatterboxMultiArray::readFloats;
using ChatterboxMultiArray::requireCount;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr int kVocab = ChatterboxConstants::outputVocabSize;
constexpr int kHeads = 3;
constexpr int kMelBins = 80;
constexpr int kSamplesPerFrame = ChatterboxConstants::samplesPerMelFrame;
constexpr int kHarmonics = ChatterboxConstants::hiftHarmonics;
constexpr int kEmbedding = 192;
// The float one step below the float nearest to pi, as the vocoder's phases were trained.
constexpr float kPi = 3.1415925f;

double seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

Array floatArray(std::vector<std::int64_t> shape) {
  return coreml::MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

// The cast does not check the element type, so this is for arrays made by floatArray().
float* floats(const Array& array) { return static_cast<float*>(array->dataPointer()); }

Array output(const coreml::MLFeatureProvider& provider, const std::string& name) {
  return ml::arrayFeature(provider, name);
}

// The length comes from `a`; `b` and `out` must hold at least as many values.
void addRows(float* out, std::span<const float> a, std::span<const float> b) {
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
}

}  // namespace

ChatterboxSynthesizer::ChatterboxSynthesizer(ChatterboxModels models, ChatterboxGeometry geometry)
    : models_(std::move(models)), geometry_(geometry) {}

// Nothing is checked here: C + T + 2 rows must fit prefillLength and every token must have a row
// in the text table. synthesize() ensures both before calling. With C = 34 and T = 10, text fills
// rows 34 to 43 and the start rows are 44 and 45.
std::vector<float> ChatterboxSynthesizer::buildPrefillEmbeddings(
    const std::vector<int>& textTokens) const {
  const auto& g = geometry_;
  const auto& tables = *models_.tables;
  const auto& cond = models_.voice->condEmb;
  const std::int64_t H = g.hiddenSize;
  const std::int64_t batch = std::int64_t{g.prefillLength} * H;
  std::vector<float> out(static_cast<std::size_t>(2 * batch), 0.0f);
  const std::int64_t C = cond.rows;
  const auto T = static_cast<std::int64_t>(textTokens.size());
  const auto start = tables.speechEmb.row(ChatterboxConstants::startSpeechToken);
  const auto position0 = tables.speechPos.row(0);
  for (std::int64_t b = 0; b < 2; ++b) {
    float* base = out.data() + b * batch;
    // The table's own rows only: values past rows x cols belong to no row.
    std::copy_n(cond.values.begin(), C * H, base);
    for (std::int64_t j = 0; j < T; ++j) {
      float* row = base + (C + j) * H;
      const auto position = tables.textPos.row(j);
      // Batch 1 sees the positions but not which tokens stand there, so its logits are the
      // text-free reference that guidance subtracts in synthesize().
      if (b == 0) {
        addRows(row, tables.textEmb.row(textTokens[static_cast<std::size_t>(j)]), position);
      } else {
        std::copy(position.begin(), position.end(), row);
      }
    }
    // Both start rows use speech position 0, which is why the first sampled token is embedded at
    // position 1 in the decode loop.
    addRows(base + (C + T) * H, start, position0);
    addRows(base + (C + T + 1) * H, start, position0);
  }
  return out;
}

void ChatterboxSynthesizer::loadPrefillCache(coreml::MLState& state,
                                             const coreml::MLMultiArray& keys,
                                             const coreml::MLMultiArray& values) const {
  ChatterboxMultiArray::copyLayers(keys, state, "kv_k_", geometry_.layerCount,
                                   geometry_.kvLayerSize);
  ChatterboxMultiArray::copyLayers(values, state, "kv_v_", geometry_.layerCount,
                                   geometry_.kvLayerSize);
}

// Only shortens: a buffer with fewer samples than `frames` calls for keeps its length. Both loops
// are bounded by the actual size, so buffers shorter than two frames, even empty ones, are
// handled.
void ChatterboxSynthesizer::trimAndFade(std::vector<float>& samples, std::int64_t frames) {
  const auto keep = static_cast<std::size_t>(frames * kSamplesPerFrame);
  if (samples.size() > keep) samples.resize(keep);
  const std::size_t silent = std::min<std::size_t>(samples.size(), kSamplesPerFrame);
  std::fill(samples.begin(), samples.begin() + static_cast<long>(silent), 0.0f);
  for (std::size_t i = 0; i < kSamplesPerFrame && kSamplesPerFrame + i < samples.size(); ++i) {
    // The ramp runs from about 0 at i = 0, where the cosine's argument is pi, to 1 at i = 479,
    // where it is 0. The divisor is one less than the samples per frame and has to change with
    // that count.
    const float ramp = (std::cos(static_cast<float>(i) * kPi / -479.0f + kPi) + 1.0f) * 0.5f;
    samples[kSamplesPerFrame + i] *= ramp;
  }
}

// The caller must ensure that prompt and speech tokens together fit tokenBucket, that the prompt's
// mel rows fit `frames` and that the embedding has at most 192 values; the copies below do not
// check.
std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> ChatterboxSynthesizer::flowInputs(
    const ChatterboxTables::Voice& voice, const std::vector<std::int32_t>& speech,
    std::int64_t tokenBucket, std::int64_t frames, ChatterboxRandom& generator) {
  const auto P = static_cast<std::int64_t>(voice.promptTokens.size());
  const auto N = static_cast<std::int64_t>(speech.size());
  auto tokens = coreml::MLMultiArray::make({1, tokenBucket}, MLMultiArrayDataType::int32);
  auto* tokenData = static_cast<std::int32_t*>(tokens->dataPointer());
  std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), tokenData);
  std::copy(speech.begin(), speech.end(), tokenData + P);
  auto promptFeat = floatArray({1, frames, kMelBins});
  std::copy_n(voice.promptFeat.values.begin(), voice.promptFeat.rows * kMelBins,
              floats(promptFeat));
  auto embedding = floatArray({1, kEmbedding});
  std::copy(voice.embedding.begin(), voice.embedding.end(), floats(embedding));
  auto z = floatArray({1, kMelBins, frames});
  // Each token covers two mel frames, so 100 prompt and 50 speech tokens draw noise for 300
  // frames, or 24 000 values, when the bucket is that long. The clamp keeps the writes inside each
  // bin's row.
  const std::int64_t noisyFrames = std::min<std::int64_t>(2 * (P + N), frames);
  // The draws follow the memory layout, all frames of one bin before the next; swapping the loops
  // would give other noise for the same seed.
  for (std::int64_t b = 0; b < kMelBins; ++b) {
    for (std::int64_t f = 0; f < noisyFrames; ++f)
      floats(z)[b * frames + f] = generator.nextNormal();
  }
  return {{"tokens", tokens},
          {"token_len", ml::int32Scalar(static_cast<std::int32_t>(P + N))},
          {"prompt_len", ml::int32Scalar(static_cast<std::int32_t>(P))},
          {"prompt_feat", promptFeat},
          {"embedding", embedding},
          {"z", z}};
}

std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>>
ChatterboxSynthesizer::vocoderPhaseAndNoise(std::int64_t frames, ChatterboxRandom& generator) {
  auto phase = floatArray({1, kHarmonics, 1});
  // Harmonic 0 takes no draw. For the others a uniform 0.25 becomes -pi/2.
  for (int i = 1; i < kHarmonics; ++i) {
    const auto u = static_cast<float>(generator.nextUniform());
    floats(phase)[i] = 2 * u * kPi - kPi;
  }
  // Noise covers the whole frame bucket however short the speech is: 1000 frames take 9 x 480 000
  // draws.
  const std::int64_t length = frames * kSamplesPerFrame;
  auto noise = floatArray({1, kHarmonics, length});
  float* values = floats(noise);
  for (std::int64_t i = 0; i < kHarmonics * length; ++i) values[i] = generator.nextNormal();
  return {phase, noise};
}

// Language, tables, voice and text length are all checked before the first prediction, so bad
// input fails without running a model. The loop and the flow step later rely on these checks when
// they index rows without bounds tests.
ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(
    const std::string& text, const std::string& language, const Parameters& parameters) const {
  const auto& g = geometry_;
  if (!models_.prefill || !models_.decode || !models_.flow || !models_.vocoder ||
      !models_.tokenizer || !models_.tables || !models_.voice) {
    throw ChatterboxError::processingFailed("models unavailable");
  }
  const auto& tables = *models_.tables;
  const auto& voice = *models_.voice;
  const std::int64_t H = g.hiddenSize, M = g.maxContext, frames = g.melFrameBucket;

  // Lowercasing makes the language match in any case; the tokenizer and the error message get this
  // form too.
  const std::string code = foundation::lowercased(language);
  if (!ChatterboxConstants::supportedLanguages().count(code)) {
    throw ChatterboxError::unsupportedLanguage(code);
  }
  // The tables must fit the layout the loop indexes with (the loader checks the published
  // sizes; this also holds for sets assembled by hand).
  const auto fits = [&](const ChatterboxTables::Table& t, std::int64_t rows) {
    return t.cols == H && t.rows >= rows &&
           static_cast<std::int64_t>(t.values.size()) >= t.rows * t.cols;
  };
  const auto P = static_cast<std::int64_t>(voice.promptTokens.size());
  // The conditioning table needs only the right width, since its row count is read below as C. The
  // prompt must have exactly two mel frames per token, because the flow's output is later cut at
  // frame 2 x P.
  if (!fits(tables.speechEmb, kVocab) || !fits(tables.textPos, g.prefillLength) ||
      !fits(tables.speechPos, M) ||
      !fits(tables.textEmb, ChatterboxConstants::startTextToken + 1) || !fits(voice.condEmb, 0) ||
      voice.promptFeat.cols != kMelBins || voice.promptFeat.rows != 2 * P ||
      static_cast<std::int64_t>(voice.promptFeat.values.size()) < 2 * P * kMelBins ||
      voice.promptFeat.rows > frames || voice.embedding.size() != kEmbedding) {
    throw ChatterboxError::processingFailed("tables or voice do not fit the model layout");
  }

  std::vector<int> tokens = {ChatterboxConstants::startTextToken};
  for (auto id : models_.tokenizer->encode(ChatterboxTokenizer::normalize(text), code)) {
    // The check against the table's real row count keeps a tokenizer that does not match the
    // tables from reading past them.
    if (id < 0 || id >= tables.textEmb.rows) {
      throw ChatterboxError::processingFailed("text token " + std::to_string(id) +
                                              " outside the text table");
    }
    tokens.push_back(static_cast<int>(id));
  }
  tokens.push_back(ChatterboxConstants::stopTextToken);
  const auto T = static_cast<std::int64_t>(tokens.size());
  const std::int64_t C = voice.condEmb.rows;
  const std::int64_t L = C + T + 2;
  // T includes the start and stop text tokens. With a prefillLength of 256 and C = 34, the limit
  // reported is 220, since 34 + 220 + 2 = 256.
  if (L > g.prefillLength) throw ChatterboxError::textTooLong(T, g.prefillLength - 2 - C);

  Result result;
  // Prefill.
  auto embeds = floatArray({2, g.prefillLength, H});
  const auto values = buildPrefillEmbeddings(tokens);
  std::copy(values.begin(), values.end(), floats(embeds));
  const coreml::MLDictionaryFeatureProvider prefillInput(std::map<std::string, Array>{
      {"inputs_embeds", embeds}, {"input_len", ml::int32Scalar(static_cast<std::int32_t>(L))}});
  auto started = Clock::now();
  const auto prefillOut = models_.prefill->prediction(prefillInput);
  const auto logits = output(*prefillOut, "logits");
  const auto align = output(*prefillOut, "align_attn");
  const auto keys = output(*prefillOut, "kv_k");
  const auto cachedValues = output(*prefillOut, "kv_v");
  result.prefillSeconds = seconds(started);
  if (!logits || !align || !keys || !cachedValues) {
    throw ChatterboxError::processingFailed("prefill outputs missing");
  }
  // These counts guard the unchecked indexing below; the null check has to come first because the
  // arrays are dereferenced here.
  requireCount(*logits, 2 * kVocab, "prefill logits");
  requireCount(*align, kHeads * 2 * M, "prefill align_attn");
  const std::int64_t cacheSize = g.layerCount * g.kvLayerSize;
  requireCount(*keys, cacheSize, "prefill kv_k");
  requireCount(*cachedValues, cacheSize, "prefill kv_v");

  // A state belongs to one call, and it must hold the prefill's cache before the first decode step
  // reads it.
  const auto state = models_.decode->makeState();
  loadPrefillCache(*state, *keys, *cachedValues);
  started = Clock::now();

  ChatterboxAlignmentAnalyzer analyzer(static_cast<int>(C), static_cast<int>(C + T),
                                       ChatterboxConstants::stopSpeechToken);
  std::vector<std::vector<float>> rows(2, std::vector<float>(static_cast<std::size_t>(L)));
  {
    const auto a = readFloats(*align);
    for (std::int64_t r = 0; r < 2; ++r) {
      for (std::int64_t k = 0; k < L; ++k) {
        float sum = 0;
        // Each head stores two rows of M positions. With M = 1000, head 1, row 1, position 5 is at
        // 5 + 1000 + 2000 = 3005. The three heads are averaged.
        for (int h = 0; h < kHeads; ++h) sum += a[static_cast<std::size_t>(k + r * M + h * 2 * M)];
        rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)] = sum / 3;
      }
    }
  }

  // decodeInput is built once; every step overwrites these two arrays before predicting, so the
  // provider must go on sharing them.
  auto stepEmbeds = floatArray({2, 1, H});
  auto curLen = coreml::MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  const coreml::MLDictionaryFeatureProvider decodeInput(
      std::map<std::string, Array>{{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}});
  // Keeps every decode position inside the context: with M = 1000 and L = 200 at most 799 tokens
  // are sampled, and the last cur_len is 200 + 798 = 998. It also bounds the speech position row k
  // + 1 below M.
  const std::int64_t budget = std::min<std::int64_t>(M - 1 - L, g.maxNewTokens);
  // The start token gives the analyzer a previous token at the first draw, and it counts in the
  // repetition penalty.
  std::vector<int> history = {ChatterboxConstants::startSpeechToken};
  std::vector<std::int32_t> speech;
  // Flow and vocoder go on with this same stream, so one draw more or less while sampling changes
  // all the noise that follows.
  ChatterboxRandom generator{parameters.seed};
  std::vector<float> guided(kVocab);

  const auto sample = [&](const coreml::MLMultiArray& out,
                          const std::vector<std::span<const float>>& alignment) {
    const auto l = readFloats(out);
    const float w = parameters.cfgWeight;
    // Pushes the text-conditioned logit away from the text-free one: with w = 0.5, logits 2 and 1
    // give 2.5, and w = 0 leaves the first unchanged. The buffer is refilled at each step, so the
    // sampler may alter it in place.
    for (int i = 0; i < kVocab; ++i) guided[i] = l[i] + w * (l[i] - l[i + kVocab]);
    analyzer.step(guided, alignment, history.back());
    const int token = ChatterboxSampler::sampleToken(
        guided, history, generator, parameters.temperature, parameters.repetitionPenalty,
        parameters.minP, parameters.topP);
    history.push_back(token);
    return token;
  };

  // The first token comes from the prefill's own logits, with two alignment rows; later steps pass
  // one.
  int token = sample(*logits, {rows[0], rows[1]});
  std::int64_t k = 0;
  std::vector<float> row;
  while (true) {
    if (token == ChatterboxConstants::stopSpeechToken) {
      result.decodeSteps = static_cast<int>(k + 1);
      break;
    }
    // Ids from speechVocabSize up are kept out of the flow's input but are still embedded, fed
    // back and held in the history.
    if (token < ChatterboxConstants::speechVocabSize) speech.push_back(token);
    float* embed = floats(stepEmbeds);
    addRows(embed, tables.speechEmb.row(token), tables.speechPos.row(k + 1));
    // Both guidance batches get the same speech token; they differ only through their cached
    // prefill.
    std::copy(embed, embed + H, embed + H);
    *static_cast<std::int32_t*>(curLen->dataPointer()) = static_cast<std::int32_t>(L + k);
    const auto out = models_.decode->prediction(decodeInput, *state);
    const auto stepLogits = output(*out, "logits");
    const auto stepAlign = output(*out, "align_attn");
    if (!stepLogits || !stepAlign)
      throw ChatterboxError::processingFailed("decode outputs missing");
    requireCount(*stepLogits, 2 * kVocab, "decode logits");
    requireCount(*stepAlign, kHeads * M, "decode align_attn");
    // k + 1 tokens have been sampled by now. With a budget of 3 the loop ends at k = 2, after the
    // third token was stored and without a further draw.
    if (k + 1 >= budget) {
      result.decodeSteps = static_cast<int>(budget);
      break;
    }
    const auto a = readFloats(*stepAlign);
    // Covers the prefill's L positions and the k + 1 tokens fed back so far, the current one
    // included.
    row.assign(static_cast<std::size_t>(L + k + 1), 0.0f);
    for (std::size_t j = 0; j < row.size(); ++j) {
      row[j] =
          (a[j] + a[j + static_cast<std::size_t>(M)] + a[j + 2 * static_cast<std::size_t>(M)]) / 3;
    }
    token = sample(*stepLogits, {row});
    ++k;
  }
  result.decodeSeconds = seconds(started);

  const auto N = static_cast<std::int64_t>(speech.size());
  if (N == 0) throw ChatterboxError::processingFailed("no speech tokens generated");
  // Two mel frames per token: the flow's token bucket never outgrows its frames.
  const std::int64_t tokenBucket = std::min<std::int64_t>(g.flowTokenBucket, frames / 2);
  // The voice prompt shares the bucket: with 500 places and 150 prompt tokens, at most 350 speech
  // tokens fit. This also keeps 2 x (P + N) within the mel frames copied below.
  if (P + N > tokenBucket) throw ChatterboxError::generationTooLong(N, tokenBucket - P);
  result.tokenCount = static_cast<int>(N);

  // Flow.
  started = Clock::now();
  // The token array has the geometry's full bucket size; the smaller limit above only bounds how
  // much of it is filled.
  const coreml::MLDictionaryFeatureProvider flowInput(
      flowInputs(voice, speech, g.flowTokenBucket, frames, generator));
  const auto flowOut = models_.flow->prediction(flowInput);
  const auto mel = output(*flowOut, "mel");
  if (!mel) throw ChatterboxError::processingFailed("flow output missing");
  requireCount(*mel, kMelBins * frames, "flow mel");
  result.flowSeconds = seconds(started);

  // Vocoder.
  started = Clock::now();
  const auto flowMel = readFloats(*mel);
  auto vocoderMel = floatArray({1, kMelBins, frames});
  for (std::int64_t b = 0; b < kMelBins; ++b) {
    // Skips the prompt's frames and moves the speech to the front of each bin: with P = 150 and N
    // = 40, frames 300 to 379 become 0 to 79.
    const float* from = flowMel.data() + b * frames + 2 * P;
    std::copy(from, from + 2 * N, floats(vocoderMel) + b * frames);
  }
  auto [phase, noise] = vocoderPhaseAndNoise(frames, generator);
  const coreml::MLDictionaryFeatureProvider vocoderInput(
      std::map<std::string, Array>{{"mel", vocoderMel}, {"phase_vec", phase}, {"noise", noise}});
  const auto vocoderOut = models_.vocoder->prediction(vocoderInput);
  const auto audio = output(*vocoderOut, "audio");
  if (!audio) throw ChatterboxError::processingFailed("vocoder output missing");
  result.samples = readFloats(*audio);
  // The vocoder ran on the whole bucket, so the rest is cut: 40 tokens leave 80 frames, or 38 400
  // samples.
  trimAndFade(result.samples, 2 * N);
  result.vocoderSeconds = seconds(started);
  return result;
}

}  // namespace drovan
