#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TTS/PocketTTS/PocketTtsAudioFrame.h"
#include "TTS/PocketTTS/PocketTtsConstantsBundle.h"
#include "TTS/PocketTTS/PocketTtsGenerationState.h"
#include "TTS/PocketTTS/PocketTtsLanguage.h"
#include "TTS/PocketTTS/PocketTtsLayerKeys.h"
#include "TTS/PocketTTS/PocketTtsMimiKeys.h"
#include "TTS/PocketTTS/PocketTtsMimiState.h"
#include "TTS/PocketTTS/PocketTtsModelStore.h"
#include "TTS/PocketTTS/PocketTtsStateEngine.h"
#include "TTS/PocketTTS/PocketTtsVoiceData.h"
#include "dispatch/AsyncStream.h"
#include "dispatch/Task.h"

namespace drovan {

// Incremental PocketTTS synthesis: texts go in one by one while 80 ms frames come out of one
// stream. Made and started by PocketTtsSynthesizer::makeSession (or makeStateSession for the
// aneState placement), never directly.
//
//   auto session = manager.makeSession(std::nullopt, std::nullopt, std::nullopt);
//   auto frames = session->frames();        // read on another thread
//   session->enqueue("Hello there.");        // any time, never waits
//   session->enqueue("And some more.");
//   session->finish();                       // queued texts are still spoken, then frames end
//
// One generation task takes the texts in order (blank ones are skipped and use no utterance
// index), splits each into chunks and generates them frame by frame. Every chunk starts from
// the voice's cache, conditioned once per session; the Mimi state and the noise generator run
// on across chunks and texts, so equal seeds and texts give equal frames.
//
// Ending: finish() closes the text queue; cancel() stops at the next check (before a text, a
// chunk or a frame step), closes the queue and waits for the task; dropping every copy of
// frames() or cancelling it cancels the session too, and so does destroying the session. A
// cancelled session ends frames without an error. The first failure ends frames with that
// error and nothing more is spoken. Texts enqueued after any of these are dropped.
class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
 public:
  using Model = std::shared_ptr<coreml::MLModel>;

  // Everything a session works with, filled by the factories.
  struct Setup {
    // The separate models (gpu and ane placements).
    Model condModel;
    Model condPrefillModel;  // none: condModel serves
    bool useCondPrefill = false;
    Model stepModel;
    Model flowModel;
    std::optional<PocketTtsLayerKeys> condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys;
    // The cache after the voice; copied for every chunk, never changed.
    std::optional<PocketTtsSynthesizer::KVCacheState> voiceKVSnapshot;
    // Both paths.
    Model mimiModel;
    PocketTtsMimiKeys mimiKeys;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsSynthesizer::ArrayRef bosEmb;
    float temperature = 0.7f;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    std::int64_t maxTokensPerChunk = 512;  // already reduced to what the cache allows
    std::int64_t voiceCachePosition = 0;
    PocketTtsSynthesizer::MimiState mimiState;
    SeededRNG rng{0};
    // The stateful path (aneState placement): present selects it.
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsVoiceData> stateVoiceData;
  };

  // A session that waits for start().
  static std::shared_ptr<PocketTtsSession> make(Setup setup);
  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  // The one frame stream, for one consumer.
  PocketTtsSynthesizer::FrameStream frames();
  // The same stream, also keeping the session alive until the stream is dropped.
  static PocketTtsSynthesizer::FrameStream framesKeepingAlive(
      std::shared_ptr<PocketTtsSession> session);
  void enqueue(std::string text);
  void finish();
  // Returns once the generation task has ended; at once when it already has.
  void cancel();
  // Starts the generation task; once, by the factory.
  void start();

  // Where the voice leaves the cache, and the chunk budget that leaves room for speech.
  std::int64_t voiceCachePosition() const noexcept { return setup_.voiceCachePosition; }
  std::int64_t maxTokensPerChunk() const noexcept { return setup_.maxTokensPerChunk; }
  float temperature() const noexcept { return setup_.temperature; }

 private:
  struct FrameConsumer;
  explicit PocketTtsSession(Setup setup);

  void runGeneration();
  void generateChunk(const std::string& text, bool isMidSentence, std::int64_t chunkIndex,
                     std::int64_t chunkCount, std::int64_t utteranceIndex);
  void generateChunkState(const std::string& text, bool isMidSentence, std::int64_t chunkIndex,
                          std::int64_t chunkCount, std::int64_t utteranceIndex);
  PocketTtsStateEngine& stateEngine();
  const PocketTtsStateEngine::Fp16Snapshot& stateVoiceSnapshot(PocketTtsStateEngine& engine);
  void yieldFrame(std::vector<float> samples, std::int64_t frameIndex, std::int64_t chunkIndex,
                  std::int64_t chunkCount, std::int64_t utteranceIndex);
  void requestCancellation();

  using TextStream = dispatch::AsyncStream<std::string>;

  Setup setup_;
  // Both streams exist from construction on (held by pointer: a stream has no empty state).
  std::unique_ptr<TextStream> textStream_;
  std::unique_ptr<TextStream::Continuation> textContinuation_;
  std::unique_ptr<PocketTtsSynthesizer::FrameStream::Stream> frameStream_;
  std::unique_ptr<PocketTtsSynthesizer::FrameStream::Continuation> frameContinuation_;
  std::unique_ptr<PocketTtsStateEngine> stateEngine_;
  std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot_;
  // Guards the task handle: cancel() may come from any thread.
  std::mutex taskMutex_;
  std::weak_ptr<FrameConsumer> consumer_;
  platform::CancellationToken token_;
  dispatch::TaskHandle<void> generationTask_;
  bool started_ = false;
  bool joined_ = false;
};

}  // namespace drovan
