/*
 * Controls the life of a live recognizer: installing an engine, starting the task that reads
 * queued audio, handing out update streams, and ending with a transcript or a cancellation.
 * Buffers enter a queue under the state lock and a single recognizer task consumes them, while
 * finish(), cancel() and a restart take that task out and wait for it with the lock released. An
 * engine must be installed before streaming starts. reset() clears the transcript and position but
 * leaves the task and the queue alone.
 */
#include "ASR/SlidingWindow/SlidingWindowAsrManager.h"

#include <utility>

#include "ASR/Parakeet/AsrModels.h"
#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/SlidingWindow/ParakeetSlidingWindowEngine.h"
#include "ASR/Types/ASRError.h"
#include "foundation/NumberText.h"
#include "foundation/UUID.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

using Termination = dispatch::AsyncStream<SlidingWindowTokenUpdate>::Termination;

// Joins without cancelling: a handle's destructor would cancel the final flush.
void awaitRecognizer(dispatch::TaskHandle<void>& task) {
  // Swallows every exception, so it can be called from the destructor and from cancel() without an
  // error escaping.
  try {
    task.value();
  } catch (...) {  // an empty handle; the task body reports its own failures
  }
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : logger_("SlidingWindowASR"),
      audioConverter_(),
      config_(std::move(config)),
      subscriptions_(std::make_shared<Subscriptions>()),
      audioQueue_(dispatch::AsyncStream<BufferPointer>::makeStream()) {
  // Reads config_ and not the parameter, which has already been moved from.
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" +
               foundation::doubleDescription(config_.chunkSeconds) +
               "s left=" + foundation::doubleDescription(config_.leftContextSeconds) +
               "s right=" + foundation::doubleDescription(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  dispatch::TaskHandle<void> task;
  {
    Lock guard = lock();
    audioQueue_.second.finish();
    task = takeRecognizer();
  }
  // The wait happens after the lock is released, because the recognizer needs that lock to come to
  // its end. It cannot be skipped: the task holds a plain pointer to this object.
  task.cancel();
  awaitRecognizer(task);
}

SlidingWindowAsrManager::Lock SlidingWindowAsrManager::lock() const {
  // The mutex is not recursive. The helpers that expect the lock to be held must therefore never
  // call lock() themselves.
  return Lock(subscriptions_->mutex);
}

// --- Models -----------------------------------------------------------------------------

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& folder,
                                         const DownloadProgressHandler& progressHandler) {
  logger_.info("Loading ASR models...");
  const auto units = coreml::MLComputeUnits::cpuAndNeuralEngine;
  // Version, encoder precision and compute units must match those given to load() below, which
  // opens the directory returned here.
  const auto directory = AsrModels::download(
      folder, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units, progressHandler);
  const auto models = AsrModels::load(directory, nullptr, AsrModelVersion::v3,
                                      ParakeetEncoderPrecision::int8, units, progressHandler);
  loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  std::shared_ptr<const ParakeetRunner> runner;
  try {
    // Built without the lock, so that audio and getters are not held up meanwhile; the lock is
    // taken only to drop the old engine on failure.
    runner = std::make_shared<const ParakeetRunner>(
        models, ASRConfig(static_cast<int>(SlidingWindowAsrConfig::sampleRate),
                          config_.tdtConfig.value_or(TdtConfig::defaultConfig())));
  } catch (...) {
    Lock guard = lock();
    engine_.reset();
    throw;
  }
  installRunner(std::move(runner));
}

void SlidingWindowAsrManager::loadRunner(std::shared_ptr<const ParakeetRunner> runner) {
  if (!runner) throw ASRError::notInitialized();
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  installRunner(std::move(runner));
}

void SlidingWindowAsrManager::installRunner(std::shared_ptr<const ParakeetRunner> runner) {
  std::shared_ptr<SlidingWindowEngine> engine;
  try {
    engine = std::make_shared<ParakeetSlidingWindowEngine>(
        std::move(runner), config_.tdtConfig.value_or(TdtConfig::defaultConfig()));
  } catch (...) {
    // No half-made engine: a start after this failure reports the missing models.
    Lock guard = lock();
    engine_.reset();
    throw;
  }
  Lock guard = lock();
  // The swap is the only step of a successful installation that needs the lock, as the engine is
  // complete by now.
  engine_ = std::move(engine);
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

void SlidingWindowAsrManager::loadEngine(std::shared_ptr<SlidingWindowEngine> engine) {
  Lock guard = lock();
  // A null engine is accepted here; the next startStreaming() then throws notInitialized.
  engine_ = std::move(engine);
}

void SlidingWindowAsrManager::configureVocabularyBoosting(
    CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config,
    VocabularyBoostingSession::Thresholds thresholds) {
  // Counted now because the vocabulary is moved into the session on the next line.
  const std::size_t terms = vocabulary.terms.size();
  auto session = std::make_shared<const VocabularyBoostingSession>(std::move(vocabulary), ctcModels,
                                                                   std::move(config), thresholds);
  Lock guard = lock();
  vocabularyBoosting_ = std::move(session);
  // The flag in the message turns true at 11 terms; 10 still logs false.
  logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
               " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

// --- Streaming --------------------------------------------------------------------------

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  // The lifecycle mutex is taken before the state lock, as in finish() and cancel(). Keep that
  // order, or two of these calls can deadlock. It also keeps the others out while the state lock
  // is given up below.
  std::lock_guard lifecycle(lifecycleMutex_);
  Lock guard = lock();
  // Checked before the engine, so an unusable configuration is reported even when no models are
  // loaded.
  config_.validate();
  if (!engine_) throw ASRError::notInitialized();
  // Allocated before anything changes, so that a failure leaves the manager as it was.
  TdtDecoderState fresh = TdtDecoderState::make(decoderLayerCount());
  logger_.info(std::string("Starting sliding-window ASR engine for source: ") +
               audioSourceName(source) + "...");
  // Only a restart closes the token stream. On the first start a subscriber may already be waiting
  // for this very job.
  if (hasStartedStreaming_) {
    closeTokenStream(std::make_exception_ptr(
        SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Case::unavailableJob)));
  }
  // The queue has a single reader: the earlier recognizer stops before the next one reads.
  if (dispatch::TaskHandle<void> previous = takeRecognizer(); !previous.isFinished()) {
    previous.cancel();
    guard.unlock();
    awaitRecognizer(previous);
    guard.lock();
  }
  // From here on no earlier recognizer is running, so nothing else can write into the job state
  // while it is renewed.
  hasStartedStreaming_ = true;
  audioSource_ = source;
  decoderState_.emplace(std::move(fresh));
  tokenCursor_ = SlidingWindowTokenCursor();
  publishedStableTokenCount_ = 0;
  segmentIndex_ = 0;
  lastProcessedFrame_ = 0;
  lastWindowTokenStart_ = 0;
  failedWindowCount_ = 0;
  accumulatedTokens_.clear();
  accumulatedTokenTimestamps_.clear();
  transcript_.lastWindowReplacements.clear();
  transcript_.lastWindowRenderedLastWord.reset();
  lastWindowError_.reset();
  startTime_ = std::chrono::system_clock::now();
  ++epoch_;
  // The configuration is const, so a schedule made once fits later starts too; reset() is what
  // rewinds it.
  if (!schedule_) schedule_.emplace(config_);
  // The task captures a plain this, which is why the destructor has to await it. The lock is still
  // held here, so a task that takes it first sees the fully renewed state.
  recognizerTask_ = dispatch::TaskHandle<void>::run([this] { runRecognition(); });
  logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(BufferPointer buffer) {
  // A null buffer is ignored before the flag below is set, so it does not cost a later
  // tokenUpdates() its chance.
  if (!buffer) return;
  Lock guard = lock();
  // Set under the same lock that tokenUpdates() checks it with: a subscriber comes either before
  // the first buffer or is refused. reset() does not clear it.
  subscriptions_->hasAcceptedAudio = true;
  audioQueue_.second.yield(std::move(buffer));
}

SlidingWindowAsrManager::TranscriptionStream SlidingWindowAsrManager::transcriptionUpdates() {
  auto [stream, continuation] = TranscriptionStream::makeStream();
  Lock guard = lock();
  Subscriptions& subs = *subscriptions_;
  // Identifiers start at 1, so 0 stands for no reader yet.
  const std::uint64_t id = ++subs.lastUpdateSubscriberID;
  subs.updateContinuation = continuation;
  subs.updateSubscriberID = id;
  // Only a reader that stops listening matters here: the manager clears the continuation
  // itself when it finishes the stream (and must not be re-entered while it does).
  continuation.onTermination([weak = std::weak_ptr<Subscriptions>(subscriptions_),
                              id](TranscriptionStream::Termination reason) {
    if (reason != TranscriptionStream::Termination::cancelled) return;
    auto shared = weak.lock();
    if (!shared) return;
    std::lock_guard inner(shared->mutex);
    // If reader 1 was replaced by reader 2 and is then cancelled, the current identifier is 2 and
    // the newer continuation stays.
    if (shared->updateSubscriberID == id) shared->updateContinuation.reset();
  });
  return stream;
}

SlidingWindowAsrManager::TokenStream SlidingWindowAsrManager::tokenUpdates() {
  auto [stream, continuation] = TokenStream::makeStream();
  Lock guard = lock();
  Subscriptions& subs = *subscriptions_;
  using Case = SlidingWindowTokenStreamError::Case;
  // Tested first, so a second request made after audio has arrived reports multipleSubscribers.
  // The identifier stays set after a cancellation, so a departed subscriber still counts.
  if (subs.tokenSubscriberID) {
    continuation.finish(
        std::make_exception_ptr(SlidingWindowTokenStreamError(Case::multipleSubscribers)));
    return stream;
  }
  if (subs.tokenSubscriptionClosed || subs.hasAcceptedAudio) {
    continuation.finish(
        std::make_exception_ptr(SlidingWindowTokenStreamError(Case::unavailableJob)));
    return stream;
  }
  const foundation::UUID id;
  subs.tokenSubscriberID = id;
  subs.tokenContinuation = continuation;
  continuation.onTermination(
      [weak = std::weak_ptr<Subscriptions>(subscriptions_), id](Termination reason) {
        // The other endings come from finish() or closeTokenStream() with the mutex held; locking
        // it again in this handler would deadlock.
        if (reason != Termination::cancelled) return;
        auto shared = weak.lock();
        if (!shared) return;
        std::lock_guard inner(shared->mutex);
        if (shared->tokenSubscriberID != id) return;
        shared->tokenContinuation.reset();
        // Unlike the transcription reader, a token subscriber that leaves cannot be replaced.
        shared->tokenSubscriptionClosed = true;
      });
  return stream;
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
  Lock guard = lock();
  return transcript_.volatileTranscript;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  Lock guard = lock();
  return transcript_.confirmedTranscript;
}

AudioSource SlidingWindowAsrManager::source() const {
  Lock guard = lock();
  return audioSource_;
}

int SlidingWindowAsrManager::processedChunks() const {
  Lock guard = lock();
  return processedChunks_;
}

int SlidingWindowAsrManager::failedWindowCount() const {
  Lock guard = lock();
  return failedWindowCount_;
}

std::string SlidingWindowAsrManager::finish() {
  std::lock_guard lifecycle(lifecycleMutex_);
  logger_.info("Finishing sliding-window ASR...");
  Lock guard = lock();
  // Ends the queue without cancelling the task, so the recognizer still works through what is
  // queued and runs its last flush.
  audioQueue_.second.finish();
  if (dispatch::TaskHandle<void> task = takeRecognizer(); !task.isFinished()) {
    guard.unlock();
    awaitRecognizer(task);
    guard.lock();
  }

  // Applies only when no window succeeded. With one success and three failures the text is
  // returned and the failures are just logged.
  if (processedChunks_ == 0 && lastWindowError_) {
    logger_.error("All " + std::to_string(failedWindowCount_) +
                  " window(s) failed to process; throwing last error instead of returning an "
                  "empty transcript");
    closeTokenStream(std::make_exception_ptr(*lastWindowError_));
    throw *lastWindowError_;
  }
  if (failedWindowCount_ > 0) {
    logger_.warning(std::to_string(failedWindowCount_) +
                    " window(s) failed during streaming; transcript may be missing segments");
  }

  std::string text;
  // All accumulated tokens are converted in one call. With boosting configured, no tokens or no
  // engine, the text is put together from the published transcript instead.
  if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && engine_) {
    text = engine_->convertTokensToText(accumulatedTokens_);
  } else {
    const std::string& confirmed = transcript_.confirmedTranscript;
    const std::string& volatileText = transcript_.volatileTranscript;
    // The separator appears only between two non-empty parts: "good" and "day" give "good day",
    // while an empty part adds no stray space.
    text = confirmed.empty()      ? volatileText
           : volatileText.empty() ? confirmed
                                  : confirmed + separator() + volatileText;
  }

  Subscriptions& subs = *subscriptions_;
  if (subs.tokenContinuation) {
    try {
      // The terminal revision has to be yielded before the stream is finished. If the cursor
      // cannot make it, the stream ends with that error and finish() throws it, so the text is not
      // returned.
      subs.tokenContinuation->yield(tokenCursor_.makeTerminalUpdate());
    } catch (const SlidingWindowTokenStreamError& error) {
      closeTokenStream(std::make_exception_ptr(error));
      throw;
    }
    subs.tokenContinuation->finish();
    subs.tokenContinuation.reset();
  }
  // Set even when nobody subscribed, so that a later tokenUpdates() is refused.
  subs.tokenSubscriptionClosed = true;
  logger_.info("Final transcription: " + std::to_string(foundation::graphemeCount(text)) +
               " characters");
  return text;
}

void SlidingWindowAsrManager::reset() {
  // Does not take the lifecycle mutex, so a reset need not wait for a finish() that is draining
  // the queue. Buffers still queued are kept and count as audio after the reset.
  Lock guard = lock();
  closeTokenStream(std::make_exception_ptr(platform::CancellationError()));
  transcript_.clear();
  processedChunks_ = 0;
  failedWindowCount_ = 0;
  lastWindowError_.reset();
  startTime_ = std::chrono::system_clock::now();
  if (schedule_) schedule_->reset();
  if (engine_) {
    try {
      decoderState_.emplace(TdtDecoderState::make(decoderLayerCount()));
    } catch (const std::exception& error) {
      // The next window then ends the token stream instead of decoding with stale state.
      decoderState_.reset();
      logger_.error("Failed to reset decoder state: " + underlyingDescription(error));
    }
  }
  segmentIndex_ = 0;
  lastProcessedFrame_ = 0;
  lastWindowTokenStart_ = 0;
  accumulatedTokens_.clear();
  accumulatedTokenTimestamps_.clear();
  // A window being decoded right now carries the old number. Without this step its tokens would
  // land in the state just cleared.
  ++epoch_;
  logger_.info(std::string("SlidingWindowAsrManager reset for source: ") +
               audioSourceName(audioSource_));
}

void SlidingWindowAsrManager::cancel() {
  std::lock_guard lifecycle(lifecycleMutex_);
  Lock guard = lock();
  // Closed before the task is cancelled, so the subscriber receives the cancellation error and not
  // one raised while the recognizer stops.
  closeTokenStream(std::make_exception_ptr(platform::CancellationError()));
  audioQueue_.second.finish();
  dispatch::TaskHandle<void> task = takeRecognizer();
  task.cancel();
  Subscriptions& subs = *subscriptions_;
  // finish() leaves the transcription stream open; here its reader is told that no more updates
  // follow.
  if (subs.updateContinuation) {
    subs.updateContinuation->finish();
    subs.updateContinuation.reset();
  }
  guard.unlock();
  awaitRecognizer(task);
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  // Called without the lock, since it takes both mutexes itself, and first, so that the recognizer
  // it awaits has stopped using the engine before that is released.
  cancel();
  Lock guard = lock();
  if (engine_) engine_->cleanup();
  engine_.reset();
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// --- Helpers (lock held) ----------------------------------------------------------------

void SlidingWindowAsrManager::closeTokenStream(std::exception_ptr error) {
  // Can be called repeatedly: the first call delivers its error and drops the continuation, and
  // later ones only set the flag again.
  Subscriptions& subs = *subscriptions_;
  subs.tokenSubscriptionClosed = true;
  if (subs.tokenContinuation) {
    subs.tokenContinuation->finish(std::move(error));
    subs.tokenContinuation.reset();
  }
}

std::string SlidingWindowAsrManager::separator() const {
  // The tdtJa model joins text without a space; with no engine the space is used.
  return engine_ && engine_->modelVersion() == AsrModelVersion::tdtJa ? "" : " ";
}

int SlidingWindowAsrManager::decoderLayerCount() const {
  // Gives 2 without an engine as well, so callers check for the engine before sizing a decoder
  // state by it.
  return engine_ && engine_->modelVersion() == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

dispatch::TaskHandle<void> SlidingWindowAsrManager::takeRecognizer() {
  // Leaves an empty handle behind, so only one caller gets the running task and with it the duty
  // to await it.
  return std::exchange(recognizerTask_, dispatch::TaskHandle<void>());
}

}  // namespace drovan
