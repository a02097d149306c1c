// The two ways a PocketTtsSession is made: over the separate models with the voice
// conditioned once into a key/value cache, or over the stateful multifunction model.

#include <utility>

#include "Shared/Logging/AppLogger.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "TTS/PocketTTS/PocketTtsModelStore.h"
#include "TTS/PocketTTS/PocketTtsSession.h"
#include "TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "TTS/PocketTTS/PocketTtsSynthesizerSupport.h"
#include "TTS/PocketTTS/PocketTtsTextChunking.h"
#include "host/HostInfo.h"

namespace drovan::PocketTtsSynthesizer {
namespace {

// Collects models, layer keys, start state and a random generator into a Setup, then returns a
// session whose generation task is already started. The store's placement picks the path. With
// separate models the voice goes through the cache here and the result is kept as a snapshot; the
// stateful path passes on the voice data and its position without running the voice here. Both
// derive the chunk budget from where the voice ends, measured against this capacity. Missing keys
// or state models throw before a session exists, so no task starts on a half-filled Setup.
constexpr std::int64_t kCapacity = PocketTtsConstants::kvCacheMaxLen;

// Unwraps a value the session cannot do without and turns an empty optional into a modelNotFound
// error carrying the message. The argument is taken by value, so moving out of it empties this
// function's own parameter.
template <class T>
T required(std::optional<T> value, const char* message) {
  if (!value) throw PocketTTSError::modelNotFound(message);
  return std::move(*value);
}

// A made session waits until start() is called, and start() may run once. Both factories end here,
// so callers must not call it again.
std::shared_ptr<PocketTtsSession> started(PocketTtsSession::Setup setup) {
  auto session = PocketTtsSession::make(std::move(setup));
  session->start();
  return session;
}

}  // namespace

std::shared_ptr<PocketTtsSession> makeSession(PocketTtsModelStore& store,
                                              const PocketTtsVoiceData& voiceData,
                                              std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language) {
  // Resolved before the branch so both placements begin from the same value. The stateful factory
  // passes it through resolvedTemperature once more, this time with the optional set.
  const float resolved = resolvedTemperature(temperature, language);
  if (store.placement() == PocketTtsModelPlacement::aneState) {
    return makeStateSession(store, voiceData, resolved, seed, language,
                            PocketTtsConstants::maxTokensPerChunk);
  }

  PocketTtsSession::Setup setup;
  setup.constants = store.constants();
  setup.condModel = store.condStep();
  const bool hasPrefillModel = store.hasCondPrefill();
  setup.stepModel = store.flowlmStep();
  setup.flowModel = store.flowDecoder();
  setup.mimiModel = store.mimiDecoder();
  // These keys are mandatory, as are the flowlm and mimi ones below. The prefill keys are stored
  // as they come, because their absence has a fallback.
  setup.condLayerKeys =
      required(store.condLayerKeys(), "PocketTTS cond_step layer keys not discovered");
  setup.condPrefillLayerKeys = store.condPrefillLayerKeys();
  // Bulk prefill needs both the model and its layer keys. If either is missing the flag stays
  // false and condModel fills the prefill slot, so the pointer passed to prefillKVCache comes from
  // a real choice in both cases.
  setup.useCondPrefill = hasPrefillModel && setup.condPrefillLayerKeys.has_value();
  setup.condPrefillModel = setup.useCondPrefill ? store.condPrefill() : setup.condModel;
  setup.flowlmLayerKeys =
      required(store.flowlmLayerKeys(), "PocketTTS flowlm_step layer keys not discovered");
  setup.mimiKeys = required(store.mimiDecoderKeys(), "PocketTTS mimi_decoder keys not discovered");
  const auto root = store.repoDir();

  // The state shapes come from mimiKeys, so the keys must be in place before this load.
  setup.mimiState = MimiState::loadInitial(root, setup.mimiKeys.stateShapes);
  setup.bosEmb = bosEmbeddingArray(setup.constants->bosEmbedding);
  setup.rng = seededRNG(seed);
  // The voice alone, no text: a shipped voice is restored, a cloned one conditioned.
  auto cache = prefillKVCache(voiceData, {}, setup.constants->bosBeforeVoice, *setup.condModel,
                              *setup.condLayerKeys, setup.condPrefillModel.get(),
                              setup.condPrefillLayerKeys ? &*setup.condPrefillLayerKeys : nullptr,
                              setup.useCondPrefill);
  // Read the position before the cache is moved into the snapshot; both the log line and the chunk
  // budget need it afterwards.
  const auto position = cache.currentPosition();
  logger().info("Session voice prefill at position " + std::to_string(position));
  setup.voiceKVSnapshot = std::move(cache);
  setup.voiceCachePosition = position;
  // The voice already occupies cache positions, so the ceiling per chunk is fitted to what remains
  // of kCapacity after it.
  setup.maxTokensPerChunk =
      chunkTokenBudget(PocketTtsConstants::maxTokensPerChunk, position, kCapacity);
  setup.temperature = resolved;
  setup.language = language;
  return started(std::move(setup));
}

std::shared_ptr<PocketTtsSession> makeStateSession(PocketTtsModelStore& store,
                                                   const PocketTtsVoiceData& voiceData,
                                                   std::optional<float> temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language,
                                                   std::int64_t maxTokensPerChunk) {
  if (host::HostInfo::operatingSystemVersion().majorVersion < 15) {
    throw PocketTTSError::processingFailed(
        "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction "
        "CoreML models).");
  }
  PocketTtsSession::Setup setup;
  setup.constants = store.constants();
  // Takes the place of the cond, flowlm and flow models of the other path. A present stateModels
  // is also what makes the session choose its stateful path.
  setup.stateModels = required(store.stateModels(), "PocketTTS state models not loaded");
  setup.mimiModel = store.mimiDecoder();
  setup.mimiKeys = required(store.mimiDecoderKeys(), "PocketTTS mimi_decoder keys not discovered");
  const auto root = store.repoDir();

  setup.mimiState = MimiState::loadInitial(root, setup.mimiKeys.stateShapes);
  setup.bosEmb = bosEmbeddingArray(setup.constants->bosEmbedding);
  setup.rng = seededRNG(seed);
  setup.temperature = resolvedTemperature(temperature, language);
  setup.language = language;
  // No cache has been filled here, so the position is read from the voice data itself. It has to
  // be set before the budget below, which uses it.
  setup.voiceCachePosition = voicePosition(voiceData);
  setup.maxTokensPerChunk =
      chunkTokenBudget(maxTokensPerChunk, setup.voiceCachePosition, kCapacity);
  setup.stateVoiceData = voiceData;
  return started(std::move(setup));
}

// Same as the overload above, with the store supplied by requireStore() rather than by the caller.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                              std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language) {
  return makeSession(requireStore(), voiceData, temperature, seed, language);
}

std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData,
                                                   std::optional<float> temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language,
                                                   std::int64_t maxTokensPerChunk) {
  return makeStateSession(requireStore(), voiceData, temperature, seed, language,
                          maxTokensPerChunk);
}

}  // namespace drovan::PocketTtsSynthesizer
