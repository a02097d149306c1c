#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/PocketTTS/PocketTtsAudioFrame.h"
#include "TTS/PocketTTS/PocketTtsLanguage.h"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

class PocketTtsModelStore;
class PocketTtsSession;
class SeededRNG;
struct PocketTtsVoiceData;

// Text and a voice to 24 kHz PocketTTS speech with the models of one language pack, whole or
// as a stream of 80 ms frames.
//
//   // store: a loaded PocketTtsModelStore
//   auto result = PocketTtsSynthesizer::synthesize(store, text, "alba", std::nullopt,
//                                                  std::nullopt, false, 512,
//                                                  PocketTtsLanguage::english);
//   auto frames = PocketTtsSynthesizer::synthesizeStreaming(store, text, voice, …);
//
// Every operation takes its models from the store it is given and copies what it needs before
// it returns, so a stream keeps producing after the call. The forms without a store read the
// one bound to the calling thread (ModelStoreBinding) and are kept for callers written that
// way; new code passes the store, so that what a call uses shows in its signature. For
// each chunk of the text the separate models condition a fresh key/value cache with the voice
// and the chunk, then every frame is one flow-LM step, an end-of-speech test, one flow decoder
// call and one Mimi decoder call, until the end-of-speech tail or the chunk's frame limit. With
// the aneState placement the text is spoken by a stateful session instead.
//
// Errors: PocketTTSError processingFailed without a bound store (forms without one), for bad
// arguments and for an exhausted cache; modelNotFound when the store lacks a model, key table or
// constants; the model and file layers' own errors pass through. Set-up errors are thrown by the
// call; generation errors end the stream (one-shot synthesis throws them).
namespace PocketTtsSynthesizer {

struct SynthesisResult {
  std::vector<std::uint8_t> audio;  // 16-bit PCM WAV, mono, 24 kHz, peak-normalized
  std::vector<float> samples;       // joined frames, after the optional de-essing
  std::int64_t frameCount = 0;
  std::optional<std::int64_t> eosStep;  // never set here
};

// The model store bound to the calling thread, read by the forms without a store; none by
// default.
PocketTtsModelStore* modelStoreContext() noexcept;

// Binds `store` to the calling thread for the binding's life; nests, restoring the store bound
// before.
class ModelStoreBinding {
 public:
  explicit ModelStoreBinding(PocketTtsModelStore& store) noexcept;
  ~ModelStoreBinding();
  ModelStoreBinding(const ModelStoreBinding&) = delete;
  ModelStoreBinding& operator=(const ModelStoreBinding&) = delete;

 private:
  PocketTtsModelStore* previous_;
};

// An absent temperature is the language's default; an absent seed is drawn from the system's
// random source. `deEss` applies the rumble filter and a −3 dB shelf at 6 kHz before encoding.
SynthesisResult synthesize(PocketTtsModelStore& store, std::string_view text,
                           const std::string& voice, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
SynthesisResult synthesize(PocketTtsModelStore& store, std::string_view text,
                           const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss,
                           std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
FrameStream synthesizeStreaming(PocketTtsModelStore& store, std::string_view text,
                                const std::string& voice, std::optional<float> temperature,
                                std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk,
                                PocketTtsLanguage language);
FrameStream synthesizeStreaming(PocketTtsModelStore& store, std::string_view text,
                                const PocketTtsVoiceData& voiceData,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language);

// The same four over the store bound to the calling thread.
SynthesisResult synthesize(std::string_view text, const std::string& voice,
                           std::optional<float> temperature, std::optional<std::uint64_t> seed,
                           bool deEss, std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                           std::optional<float> temperature, std::optional<std::uint64_t> seed,
                           bool deEss, std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
FrameStream synthesizeStreaming(std::string_view text, const std::string& voice,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                std::int64_t maxTokensPerChunk, PocketTtsLanguage language);

// A started session for the store's pack: for gpu and ane the voice is conditioned into a
// key/value cache here, once; for aneState this is makeStateSession with 512 tokens per chunk.
// Errors are thrown and leave nothing running.
std::shared_ptr<PocketTtsSession> makeSession(PocketTtsModelStore& store,
                                              const PocketTtsVoiceData& voiceData,
                                              std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language);
// A started session that drives the stateful multifunction model.
std::shared_ptr<PocketTtsSession> makeStateSession(PocketTtsModelStore& store,
                                                   const PocketTtsVoiceData& voiceData,
                                                   std::optional<float> temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language,
                                                   std::int64_t maxTokensPerChunk);
// The same two over the store bound to the calling thread.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                              std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed,
                                              PocketTtsLanguage language);
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData,
                                                   std::optional<float> temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language,
                                                   std::int64_t maxTokensPerChunk);

// ---- The per-frame steps, shared with the sessions ----

// `count` Gaussian values scaled by √temperature, two bounded draws from `rng` each
// (Box–Muller in 32-bit float).
std::vector<float> flowNoise(SeededRNG& rng, float temperature, int count = 32);
// The flow decoder's 32-value latent for one transformer output (at least 1024 values, either
// precision), with fresh noise from `rng`.
std::vector<float> runFlowDecoder(const coreml::MLMultiArray& transformerOut,
                                  const coreml::MLModel& flowModel, float temperature,
                                  SeededRNG& rng);

// How a chunk's frames end: the frame limit, the end-of-speech tail, and whether the cache
// ran out before the speech did.
struct ChunkFrameLimits {
  std::int64_t limit = 0;          // frames at most
  std::int64_t tail = 0;           // frames after the end-of-speech step, that step included
  bool limitedByCache = false;     // the limit is the cache's free room
  std::int64_t freePositions = 0;  // 512 − conditioned position, at least 0
  // After the frame loop: whether the chunk ended before its speech could be complete.
  bool exhausted(std::optional<std::int64_t> eosStep) const {
    return limitedByCache && (!eosStep || freePositions < *eosStep + tail);
  }
};
ChunkFrameLimits chunkFrameLimits(std::int64_t conditionedPosition, std::string_view chunkText,
                                  int framesAfterEos);
std::string exhaustedCacheMessage(std::int64_t conditionedPosition);

}  // namespace PocketTtsSynthesizer
}  // namespace drovan
