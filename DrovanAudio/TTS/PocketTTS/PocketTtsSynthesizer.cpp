/*
 * Turns text and a voice into a stream of audio frames, or joins that stream into one WAV. The
 * synthesize overloads all lead to synthesizeStreaming, which checks the token budget, collects
 * models and key tables from the store, and then either hands the text to a stateful session or
 * builds a StreamingGenerator. makeFrameStream runs the generator as a task and carries its
 * frames, errors and cancellation to the consumer. The key/value cache is rebuilt for each chunk,
 * while the Mimi decoder state and the random generator run on from chunk to chunk, so chunks must
 * be produced in order by one task.
 */
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "Shared/Audio/AudioWAV.h"
#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "TTS/PocketTTS/PocketTtsGenerationState.h"
#include "TTS/PocketTTS/PocketTtsMimiState.h"
#include "TTS/PocketTTS/PocketTtsModelStore.h"
#include "TTS/PocketTTS/PocketTtsSession.h"
#include "TTS/PocketTTS/PocketTtsSynthesizerSupport.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "TTS/Shared/AudioPostProcessor.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/Task.h"
#include "foundation/NumberText.h"

namespace drovan::PocketTtsSynthesizer {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using Model = std::shared_ptr<coreml::MLModel>;

// One capacity serves both the chunk budget in synthesizeStreaming and the frame limit in
// chunkFrameLimits; the two must agree, or chunks would be planned for room the frame loop does
// not have.
constexpr std::int64_t kCapacity = PocketTtsConstants::kvCacheMaxLen;

// Thread-local, so a binding is not visible to a task running on another thread. The generator
// therefore carries its own models instead of looking here.
thread_local PocketTtsModelStore* boundStore = nullptr;

// What one streaming synthesis holds, so that its frame loop never reads the store again.
// Only the producing task touches it.
class StreamingGenerator {
 public:
  // Shared pointers keep the models alive for the length of the stream. useCondPrefill is true
  // only when the prefill model and its layer keys both exist; otherwise condPrefill points to the
  // same model as cond.
  struct Models {
    Model cond;
    Model condPrefill;
    bool useCondPrefill = false;
    Model step;
    Model flow;
    Model mimi;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
  };

  StreamingGenerator(std::shared_ptr<const PocketTtsConstantsBundle> constants,
                     PocketTtsVoiceData voiceData, std::vector<TextChunk> chunks, Models models,
                     MimiState mimiState, ArrayRef bosEmb, SeededRNG rng, float temperature,
                     PocketTtsLanguage language)
      : constants_(std::move(constants)),
        voiceData_(std::move(voiceData)),
        chunks_(std::move(chunks)),
        models_(std::move(models)),
        mimiState_(std::move(mimiState)),
        bosEmb_(std::move(bosEmb)),
        rng_(rng),
        temperature_(temperature),
        language_(language) {}

  // Speaks the chunks in text order. A cancelled chunk makes this return normally, so
  // makeFrameStream finishes the stream without an error; failures leave as exceptions.
  void run(const FrameStream::Continuation& continuation) {
    const auto chunkCount = static_cast<std::int64_t>(chunks_.size());
    for (std::int64_t c = 0; c < chunkCount; ++c) {
      if (!generateChunk(c, continuation)) return;
    }
  }

 private:
  // False when the task was cancelled.
  bool generateChunk(std::int64_t c, const FrameStream::Continuation& continuation) {
    const auto& chunk = chunks_[static_cast<std::size_t>(c)];
    const auto chunkCount = static_cast<std::int64_t>(chunks_.size());
    // A mid-sentence chunk is passed on without a new capital or added full stop. The preparation
    // also decides how many frames follow the end of speech.
    const auto prepared = prepareChunkText(chunk.text, chunk.isMidSentence, language_);
    const std::string number = std::to_string(c + 1);
    logger().info("Stream chunk " + number + "/" + std::to_string(chunkCount) + ": '" +
                  prepared.text + "'");
    const auto ids = constants_->tokenizer.encode(prepared.text);
    const auto rows = tokenEmbeddings(ids, *constants_);

    // The cache starts over from the voice for each chunk, so a chunk has the whole capacity minus
    // its own conditioning, whatever the chunks before it used.
    auto cache =
        prefillKVCache(voiceData_, rows, constants_->bosBeforeVoice, *models_.cond,
                       models_.condLayerKeys, models_.condPrefill.get(),
                       models_.condPrefillLayerKeys ? &*models_.condPrefillLayerKeys : nullptr,
                       models_.useCondPrefill);
    // Read before the flow-LM steps are handed the cache, because the frame limits need the
    // position where conditioning ended.
    const std::int64_t position = cache.currentPosition();
    const auto limits = chunkFrameLimits(position, chunk.text, prepared.framesAfterEos);

    // The first step has no previous latent. A model whose layer keys include vCacheKeys is
    // started with the beginning-of-speech embedding, the others with an array of NaN values.
    ArrayRef sequence = models_.flowlmLayerKeys.vCacheKeys
                            ? latentSequenceArray(constants_->bosEmbedding)
                            : nanSequenceArray();
    std::optional<std::int64_t> eosStep;
    // Cancellation is looked at once per frame, so a cancelled stream can still complete the frame
    // in progress.
    for (std::int64_t s = 0; s < limits.limit; ++s) {
      if (dispatch::Task::isCancelled()) break;
      const auto step =
          runFlowLMStep(sequence, bosEmb_, *models_.step, cache, models_.flowlmLayerKeys);
      // The first score above the threshold fixes the end-of-speech step; later scores are
      // ignored, so the tail cannot be extended by a second detection.
      if (!eosStep && step.eosLogit > PocketTtsConstants::eosThreshold) {
        eosStep = s;
        logger().info("Stream chunk " + number + " EOS at step " + std::to_string(s));
      }
      // With detection at step 40 and a tail of 5, steps 40 to 44 still give audio and step 45
      // leaves the loop before decoding, 45 frames in all.
      if (eosStep && s >= *eosStep + limits.tail) break;
      const auto latent = runFlowDecoder(*step.transformerOut, *models_.flow, temperature_, rng_);
      // The decoder advances a copy that is stored back only after the call returns, so an
      // exception leaves mimiState_ as it was after the last good frame.
      auto next = mimiState_;
      auto samples = decodeMimiFrame(latent, next, *models_.mimi, models_.mimiKeys);
      mimiState_ = std::move(next);
      continuation.yield(AudioFrame{std::move(samples), s, c, chunkCount, std::nullopt});
      // The model is autoregressive: the latent just decoded to audio is the input of the next
      // step.
      sequence = latentSequenceArray(latent);
    }
    // Must come before the exhaustion test. A cancelled loop may have no end-of-speech step
    // either, and would otherwise be reported as a full cache.
    if (dispatch::Task::isCancelled()) return false;
    // With 100 free positions, detection at step 97 and a tail of 5, 102 frames were needed, so
    // this throws. The frames yielded so far have already gone to the stream.
    if (limits.exhausted(eosStep)) {
      throw PocketTTSError::processingFailed(exhaustedCacheMessage(position));
    }
    return true;
  }

  std::shared_ptr<const PocketTtsConstantsBundle> constants_;
  PocketTtsVoiceData voiceData_;
  std::vector<TextChunk> chunks_;
  Models models_;
  // Carried across chunk borders, so the decoder continues from the sound before instead of
  // starting over.
  MimiState mimiState_;
  ArrayRef bosEmb_;
  // Advances with each frame's noise, so with a fixed seed the noise of a chunk depends on how
  // many frames came before it.
  SeededRNG rng_;
  float temperature_;
  PocketTtsLanguage language_;
};

}  // namespace

const AppLogger& logger() {
  static const AppLogger instance(logCategory);
  return instance;
}

PocketTtsModelStore& requireStore() {
  auto* store = modelStoreContext();
  if (!store) {
    throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  }
  return *store;
}

// An explicit 0 is kept and does not fall back to the default; flowNoise then scales its values to
// zero.
float resolvedTemperature(std::optional<float> temperature, PocketTtsLanguage language) {
  return temperature.value_or(PocketTtsLanguages::defaultTemperature(language));
}

// Tests for presence, not value: a seed of 0 is a real, repeatable seed.
SeededRNG seededRNG(std::optional<std::uint64_t> seed) {
  return seed ? SeededRNG(*seed) : SeededRNG::fromSystemRandom();
}

PocketTtsModelStore* modelStoreContext() noexcept { return boundStore; }

// Nested bindings form a chain through previous_, so they must end in reverse order and on the
// thread that made them. The binding holds a plain pointer, so the store must outlive it.
ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore& store) noexcept : previous_(boundStore) {
  boundStore = &store;
}

ModelStoreBinding::~ModelStoreBinding() { boundStore = previous_; }

// Starts produce as a task and returns the stream together with the task's handle. What produce
// throws does not escape the task: it becomes the way the stream ends.
FrameStream makeFrameStream(std::function<void(const FrameStream::Continuation&)> produce) {
  auto [stream, continuation] = FrameStream::Stream::makeStream();
  platform::CancellationToken token;
  // Registered before the task starts, so an early cancellation is not missed. A normal finish
  // also terminates the stream and must leave the token alone, hence the test of the reason.
  continuation.onTermination([token](FrameStream::Stream::Termination reason) {
    if (reason == FrameStream::Stream::Termination::cancelled) token.cancel();
  });
  auto task = std::make_shared<dispatch::TaskHandle<void>>(dispatch::TaskHandle<void>::run(
      [produce = std::move(produce), continuation = continuation] {
        try {
          produce(continuation);
          continuation.finish();
        } catch (const platform::CancellationError&) {
          // Cancellation is an ordinary end for the consumer, while any other exception is passed
          // on through the stream.
          continuation.finish();
        } catch (...) {
          continuation.finish(std::current_exception());
        }
      },
      token));
  return FrameStream(std::move(stream), std::move(task));
}

std::vector<float> flowNoise(SeededRNG& rng, float temperature, int count) {
  // A float holds integers up to 2^24 exactly, so a draw of 16777216 scales to exactly 1.0 with no
  // rounding.
  constexpr std::uint32_t bound = (1u << 24) + 1;
  constexpr float scale = 1.0f / 16777216.0f;
  // The smallest positive subnormal keeps ln finite when the first draw is 0.
  constexpr float tiny = 1.4e-45f;
  constexpr float twoPi = 6.283185f;
  // The temperature must not be negative, since the root would be NaN and spread to every value.
  // At 0.25 the amplitude is 0.5.
  const float amplitude = std::sqrt(temperature);
  std::vector<float> noise(static_cast<std::size_t>(std::max(count, 0)));
  for (auto& value : noise) {
    // The draw order, u1 before u2, is part of what a seed means; swapping the two lines would
    // change seeded speech.
    const float u1 = static_cast<float>(rng.next(bound)) * scale;
    const float u2 = static_cast<float>(rng.next(bound)) * scale;
    // For u1 = 0.5 and u2 = 0 the root is √1.386 ≈ 1.177 and the cosine 1, giving 1.177 times the
    // amplitude. A first draw of 0 gives a root of about 14.4, the largest possible.
    value = amplitude * std::sqrt(-2.0f * std::log(u1 + tiny)) * std::cos(twoPi * u2);
  }
  return noise;
}

// Draws the noise, runs the model once and returns its latent as plain floats. A missing result, a
// missing feature and a feature that is no array all end in the same processingFailed error.
std::vector<float> runFlowDecoder(const MLMultiArray& transformerOut,
                                  const coreml::MLModel& flowModel, float temperature,
                                  SeededRNG& rng) {
  constexpr int latentDim = PocketTtsConstants::latentDim;
  const auto noise = flowNoise(rng, temperature, latentDim);
  auto latentInit = MLMultiArray::make({1, latentDim}, MLMultiArrayDataType::float32);
  std::memcpy(latentInit->dataPointer(), noise.data(), noise.size() * sizeof(float));
  const InputMap inputs{
      {"transformer_out", rowCopy(transformerOut, PocketTtsConstants::transformerDim)},
      {"latent_init", latentInit}};
  const auto outputs = flowModel.prediction(coreml::MLDictionaryFeatureProvider(inputs));
  std::shared_ptr<MLMultiArray> latent;
  if (outputs) {
    auto value = outputs->featureValue("latent_final");
    if (!value) {
      // A model that names its output differently is still accepted: the first listed output is
      // taken instead.
      const auto names = outputs->featureNames();
      if (!names.empty()) value = outputs->featureValue(*names.begin());
    }
    if (value) latent = value->multiArrayValue();
  }
  if (!latent) {
    throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
  }
  return floatValues(*latent, latentDim);
}

// With a capacity of 512, a chunk of three words may run (3 + 2) × 12.5 = 62 frames. Conditioned
// to 400 it has 112 free positions and the text sets the limit; conditioned to 480 it has 32 and
// the cache does.
ChunkFrameLimits chunkFrameLimits(std::int64_t conditionedPosition, std::string_view chunkText,
                                  int framesAfterEos) {
  ChunkFrameLimits limits;
  limits.freePositions = std::max<std::int64_t>(kCapacity - conditionedPosition, 0);
  limits.limit = std::min(limits.freePositions, maxGenerationFrames(chunkText));
  // A tie counts as limited by the cache, because the loop then also stops at the last free
  // position.
  limits.limitedByCache = limits.limit == limits.freePositions;
  limits.tail = framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
  return limits;
}

std::string exhaustedCacheMessage(std::int64_t conditionedPosition) {
  return "PocketTTS generation exhausted the KV cache before completing the text: "
         "conditioning ended at position " +
         std::to_string(conditionedPosition) + ", capacity " + std::to_string(kCapacity);
}

FrameStream synthesizeStreaming(PocketTtsModelStore& store, std::string_view text,
                                const PocketTtsVoiceData& voiceData,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
  logger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
  const float resolved = resolvedTemperature(temperature, language);
  // Checked before any model is fetched, so a bad token limit or a voice that fills the cache
  // fails early.
  const auto position = voicePosition(voiceData);
  const auto budget = chunkTokenBudget(maxTokensPerChunk, position, kCapacity);

  if (store.placement() == PocketTtsModelPlacement::aneState) {
    // The whole text as the only item of a stateful session, whose frames keep it alive.
    auto session = makeStateSession(store, voiceData, resolved, seed, language, budget);
    session->enqueue(std::string(text));
    session->finish();
    return PocketTtsSession::framesKeepingAlive(std::move(session));
  }

  auto constants = store.constants();
  // The budget is the hard limit on a chunk, while the preferred size only steers how sentences
  // are grouped and is capped so that it cannot exceed the budget.
  auto chunks =
      chunkText(text, constants->tokenizer, budget,
                std::min<std::int64_t>(budget, PocketTtsConstants::preferredTokensPerChunk),
                position, language, kCapacity);
  StreamingGenerator::Models models;
  models.cond = store.condStep();
  const bool hasPrefillModel = store.hasCondPrefill();
  models.step = store.flowlmStep();
  models.flow = store.flowDecoder();
  models.mimi = store.mimiDecoder();
  auto condKeys = store.condLayerKeys();
  if (!condKeys) {
    throw PocketTTSError::modelNotFound("PocketTTS cond_step layer keys not discovered");
  }
  models.condLayerKeys = std::move(*condKeys);
  models.condPrefillLayerKeys = store.condPrefillLayerKeys();
  // Prefill needs both the model and its keys. If either is lacking, conditioning falls back to
  // the single-step model.
  models.useCondPrefill = hasPrefillModel && models.condPrefillLayerKeys.has_value();
  models.condPrefill = models.useCondPrefill ? store.condPrefill() : models.cond;
  auto flowKeys = store.flowlmLayerKeys();
  if (!flowKeys) {
    throw PocketTTSError::modelNotFound("PocketTTS flowlm_step layer keys not discovered");
  }
  models.flowlmLayerKeys = std::move(*flowKeys);
  auto mimiKeys = store.mimiDecoderKeys();
  if (!mimiKeys) {
    throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder keys not discovered");
  }
  models.mimiKeys = std::move(*mimiKeys);
  const auto root = store.repoDir();

  // The initial state needs the shapes in mimiKeys and the embedding needs the constants, so both
  // are built before these are moved into the generator.
  auto mimiState = MimiState::loadInitial(root, models.mimiKeys.stateShapes);
  auto bosEmb = bosEmbeddingArray(constants->bosEmbedding);
  // Shared ownership keeps the callback copyable, as std::function requires, and keeps the
  // generator alive as long as the callback that runs it.
  auto generator = std::make_shared<StreamingGenerator>(
      std::move(constants), voiceData, std::move(chunks), std::move(models), std::move(mimiState),
      std::move(bosEmb), seededRNG(seed), resolved, language);
  return makeFrameStream(
      [generator](const FrameStream::Continuation& continuation) { generator->run(continuation); });
}

FrameStream synthesizeStreaming(PocketTtsModelStore& store, std::string_view text,
                                const std::string& voice, std::optional<float> temperature,
                                std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk,
                                PocketTtsLanguage language) {
  const auto voiceData = store.voiceData(voice);
  return synthesizeStreaming(store, text, voiceData, temperature, seed, maxTokensPerChunk,
                             language);
}

// Drains the stream on the calling thread, so it blocks until the last frame. An error that ends
// the stream is thrown from next(), and the samples gathered so far are dropped.
SynthesisResult synthesize(PocketTtsModelStore& store, std::string_view text,
                           const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
  logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
  const auto start = Clock::now();
  auto frames =
      synthesizeStreaming(store, text, voiceData, temperature, seed, maxTokensPerChunk, language);
  SynthesisResult result;
  for (auto frame = frames.next(); frame; frame = frames.next()) {
    result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
    ++result.frameCount;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                foundation::stringFormat("%.2f", elapsed) + "s");
  // Works in place before encoding, so the returned samples and the WAV both carry the filtering.
  if (deEss) {
    AudioPostProcessor::applyTtsPostProcessing(
        result.samples, static_cast<float>(PocketTtsConstants::audioSampleRate), -3.0f, false);
  }
  result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate, true);
  // At 24 kHz, 25 frames of 80 ms are 48000 samples and are logged as 2.00s.
  logger().info("Audio duration: " +
                foundation::stringFormat("%.2f", static_cast<double>(result.samples.size()) /
                                                     PocketTtsConstants::audioSampleRate) +
                "s");
  return result;
}

SynthesisResult synthesize(PocketTtsModelStore& store, std::string_view text,
                           const std::string& voice, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
  const auto voiceData = store.voiceData(voice);
  return synthesize(store, text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

// The bound store is looked up on the calling thread before any work starts, so a missing binding
// throws here and not inside the stream.
SynthesisResult synthesize(std::string_view text, const std::string& voice,
                           std::optional<float> temperature, std::optional<std::uint64_t> seed,
                           bool deEss, std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
  return synthesize(requireStore(), text, voice, temperature, seed, deEss, maxTokensPerChunk,
                    language);
}

SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                           std::optional<float> temperature, std::optional<std::uint64_t> seed,
                           bool deEss, std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
  return synthesize(requireStore(), text, voiceData, temperature, seed, deEss, maxTokensPerChunk,
                    language);
}

FrameStream synthesizeStreaming(std::string_view text, const std::string& voice,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
  return synthesizeStreaming(requireStore(), text, voice, temperature, seed, maxTokensPerChunk,
                             language);
}

FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
  return synthesizeStreaming(requireStore(), text, voiceData, temperature, seed, maxTokensPerChunk,
                             language);
}

}  // namespace drovan::PocketTtsSynthesizer
