#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ASR/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/SlidingWindow/SlidingWindowAsrError.h"
#include "ASR/SlidingWindow/SlidingWindowEngine.h"
#include "ASR/SlidingWindow/SlidingWindowSchedule.h"
#include "ASR/SlidingWindow/SlidingWindowTokenCursor.h"
#include "ASR/SlidingWindow/SlidingWindowTokenUpdate.h"
#include "ASR/SlidingWindow/SlidingWindowTranscript.h"
#include "ASR/SlidingWindow/SlidingWindowTranscriptionUpdate.h"
#include "ASR/TDT/TdtDecoderState.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Audio/AudioSource.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "avf/AVAudioPCMBuffer.h"
#include "dispatch/AsyncStream.h"
#include "dispatch/Task.h"
#include "foundation/UUID.h"

namespace drovan {

struct AsrModels;
class ParakeetRunner;

// A live recognizer that re-decodes overlapping windows of a stream of audio buffers with
// the offline transducer engine and publishes revisable text.
//
//   auto manager = std::make_shared<SlidingWindowAsrManager>(SlidingWindowAsrConfig::streaming());
//   auto tokens = manager->tokenUpdates();        // optional; only before the first buffer
//   manager->loadModels(bundle);
//   manager->startStreaming(AudioSource::microphone);
//   manager->streamAudio(buffer); ...             // any format; never waits for recognition
//   std::string text = manager->finish();
//
// Audio is queued as it arrives; a recognizer task converts it to 16 kHz mono and decodes a
// window (left context, chunk, right context) as soon as all of it exists, and the audio left
// when the stream ends in one last flush. Each window publishes one transcription update (to
// the latest reader of transcriptionUpdates()) and, for the one token subscriber, one token
// revision whose lineage a consumer can apply exactly (SlidingWindowTokenUpdate).
//
// Threading: the public operations are serialized by the manager's lock. The recognizer task
// gives the lock up while it waits for audio and while the engine decodes a window, so that
// streamAudio(), the transcript getters, reset() and cancel() never wait for a decode. A
// window whose decode overlaps a reset() (or a new start) is dropped when it returns: its
// tokens never reach the stream that follows. finish(), cancel() and a second
// startStreaming() wait for the recognizer task with the lock released.
//
// Errors: startStreaming() throws SlidingWindowAsrError.invalidConfiguration for a
// configuration that cannot run and ASRError.notInitialized without models. A window that
// fails is counted, ends the token stream with its error and is not retried; finish() throws
// the last window's error when every window failed. Cancellation is never counted as a
// failure.
class SlidingWindowAsrManager {
 public:
  using BufferPointer = std::shared_ptr<const avf::AVAudioPCMBuffer>;
  using TranscriptionStream = dispatch::AsyncStream<SlidingWindowTranscriptionUpdate>;
  using TokenStream = dispatch::AsyncStream<SlidingWindowTokenUpdate>;

  explicit SlidingWindowAsrManager(
      SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
  // Cancels recognition and waits for the recognizer task; open streams are not finished.
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  // --- Models -----------------------------------------------------------------------------
  // Fetches the Parakeet TDT v3 bundle (int8 encoder) into `folder` (its default folder when
  // absent) unless present, and loads it.
  void loadModels(const std::optional<std::filesystem::path>& folder,
                  const DownloadProgressHandler& progressHandler = {});
  // A new engine over `models`, replacing the previous one; on error no engine is left.
  void loadModels(const AsrModels& models);
  // A new Parakeet engine decoding on `runner`, which other recognizers may share: the models
  // are loaded once, each recognizer keeps only its own prediction session and decoder
  // settings. Replaces the previous engine; on error none is left. A null runner throws
  // ASRError.notInitialized and changes nothing. Logs as loadModels(models) does.
  void loadRunner(std::shared_ptr<const ParakeetRunner> runner);
  // Uses `engine` for the windows from now on (another engine than the Parakeet one).
  void loadEngine(std::shared_ptr<SlidingWindowEngine> engine);
  // Builds a boosting session for the windows decoded from now on; on error the previous one
  // stays.
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config,
                                   VocabularyBoostingSession::Thresholds thresholds);

  // --- Streaming --------------------------------------------------------------------------
  // Validates the configuration, renews the job (token cursor, accumulated tokens) and starts
  // the recognizer task. A recognizer already running is cancelled and awaited first, so the
  // audio queue always has a single reader; its token stream ends with unavailableJob.
  void startStreaming(AudioSource source);
  // Queues a buffer; buffers queued before startStreaming() wait for it. Dropped once the
  // queue is finished by finish() or cancel().
  void streamAudio(BufferPointer buffer);
  // A new stream that receives every later window; it replaces the previous reader, which
  // then receives nothing more (its stream is not finished).
  TranscriptionStream transcriptionUpdates();
  // The token stream; only the first request made before any audio is served, every other
  // one ends at once with multipleSubscribers or unavailableJob.
  TokenStream tokenUpdates();

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;
  const SlidingWindowAsrConfig& config() const { return config_; }
  // Windows decoded successfully, and windows that failed, since the start or last reset.
  int processedChunks() const;
  int failedWindowCount() const;

  // Ends the audio queue, waits for every queued buffer and the final flush, and returns the
  // final transcript; the token stream ends with its terminal revision.
  std::string finish();
  // Forgets the transcript and the audio position: later audio is windowed from sample 0.
  // The recognizer keeps running; the token stream ends with a cancellation error.
  void reset();
  // Stops recognition: ends the queue and both streams, cancels and awaits the recognizer.
  void cancel();
  // cancel(), then releases the engine.
  void cleanup();

 private:
  // The lock and the subscription fields; the streams' termination handlers reach them
  // through a weak reference, so a handler running after the manager is gone does nothing.
  struct Subscriptions {
    std::mutex mutex;
    std::optional<TokenStream::Continuation> tokenContinuation;
    std::optional<foundation::UUID> tokenSubscriberID;
    bool tokenSubscriptionClosed = false;
    bool hasAcceptedAudio = false;
    std::optional<TranscriptionStream::Continuation> updateContinuation;
    // Which transcription reader is the current one, so that an older reader's end leaves
    // the newer one alone.
    std::uint64_t updateSubscriberID = 0;
    std::uint64_t lastUpdateSubscriberID = 0;
  };
  using Lock = std::unique_lock<std::mutex>;

  Lock lock() const;

  // The recognizer task and the window pipeline; entered with the lock held where a Lock is
  // passed. processWindow gives the lock up while the engine decodes.
  void runRecognition();
  void processNewSamples(Lock& lock, const std::vector<float>& samples);
  void flushRemainingAudio(Lock& lock);
  void processWindow(Lock& lock, SlidingWindowSchedule::Window window);
  void handleWindowFailure(std::exception_ptr error);
  void attemptErrorRecovery(const SlidingWindowAsrError& error);
  void resetDecoderState();

  // The engine over `runner` (not null) in place of the previous one; on error none is left.
  void installRunner(std::shared_ptr<const ParakeetRunner> runner);

  // With the lock held.
  void closeTokenStream(std::exception_ptr error);
  std::string separator() const;
  int decoderLayerCount() const;
  // Takes the recognizer task out, to be awaited once the lock is released.
  dispatch::TaskHandle<void> takeRecognizer();

  AppLogger logger_;
  AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;
  std::shared_ptr<Subscriptions> subscriptions_;
  // Serializes startStreaming(), finish() and cancel(), which give the lock up while they
  // wait for the recognizer task.
  std::mutex lifecycleMutex_;
  // The audio queue: its reading end (the recognizer task) and its writing end.
  std::pair<dispatch::AsyncStream<BufferPointer>,
            dispatch::AsyncStream<BufferPointer>::Continuation>
      audioQueue_;

  SlidingWindowTokenCursor tokenCursor_;
  std::int64_t publishedStableTokenCount_ = 0;
  bool hasStartedStreaming_ = false;
  std::shared_ptr<SlidingWindowEngine> engine_;
  dispatch::TaskHandle<void> recognizerTask_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_;
  int segmentIndex_ = 0;
  int lastProcessedFrame_ = 0;
  std::vector<int> accumulatedTokens_;
  std::vector<int> accumulatedTokenTimestamps_;
  int lastWindowTokenStart_ = 0;
  // Made at the first start: a configuration that cannot run has no schedule.
  std::optional<SlidingWindowSchedule> schedule_;
  SlidingWindowTranscript transcript_;
  std::optional<std::chrono::system_clock::time_point> startTime_;
  int processedChunks_ = 0;
  int failedWindowCount_ = 0;
  std::optional<SlidingWindowAsrError> lastWindowError_;
  std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
  // Grows with every reset() and start: a window decoded across one is dropped.
  std::uint64_t epoch_ = 0;
};

}  // namespace drovan
