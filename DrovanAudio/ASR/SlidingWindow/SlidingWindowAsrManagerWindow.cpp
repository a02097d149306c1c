// The recognizer task and the window pipeline of SlidingWindowAsrManager.
#include <algorithm>
#include <utility>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/SlidingWindow/SlidingWindowAsrManager.h"
#include "foundation/NumberText.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// Divisor that turns a position in samples into an encoder frame index, so it has to match the
// frame numbering the engine uses for its token frames.
constexpr int samplesPerEncoderFrame = 1280;

// Packs the cancellation as an exception_ptr so that closeTokenStream gets it in the same form as
// a caught failure.
std::exception_ptr cancellation() { return std::make_exception_ptr(platform::CancellationError()); }

// Empty text counts as blank too, because the loop then finds no scalar that is not whitespace.
bool isBlank(const std::string& text) {
  for (char32_t scalar : foundation::unicodeScalars(text)) {
    if (!foundation::isWhitespace(scalar)) return false;
  }
  return true;
}

// How a log line names an error case, with its payload when it has one.
std::string textualForm(const SlidingWindowAsrError& error) {
  using Case = SlidingWindowAsrError::Case;
  switch (error.errorCase()) {
    case Case::streamAlreadyExists:
      return "streamAlreadyExists(" + error.message() + ")";
    case Case::audioBufferProcessingFailed:
      return "audioBufferProcessingFailed(" + error.message() + ")";
    case Case::audioConversionFailed:
      return "audioConversionFailed(" + error.message() + ")";
    case Case::modelProcessingFailed:
      return "modelProcessingFailed(" + error.message() + ")";
    case Case::invalidConfiguration:
      return "invalidConfiguration(\"" + error.message() + "\")";
    case Case::modelsNotLoaded:
      return "modelsNotLoaded";
    case Case::bufferOverflow:
      return "bufferOverflow";
  }
  // Reached only when the value matches none of the cases above.
  return error.description();
}

}  // namespace

// Pulls buffers from the audio queue until it ends, then decodes what is left with
// flushRemainingAudio. Waiting and conversion run without the manager's lock; scheduling and error
// handling run under it. A cancellation leaves at several points, and none of them reaches the
// flush.
void SlidingWindowAsrManager::runRecognition() {
  logger_.info("Recognition task started, waiting for audio...");
  const platform::CancellationToken token = dispatch::Task::currentToken();
  while (true) {
    std::optional<BufferPointer> buffer;
    try {
      buffer = audioQueue_.first.next(token);
    } catch (const platform::CancellationError&) {
      return;
    }
    if (!buffer) break;

    // Conversion can throw, but its failure is only stored here, because closing the token stream
    // and recovering belong under the lock taken below.
    std::vector<float> samples;
    std::exception_ptr failure;
    try {
      const avf::AVAudioPCMBuffer& pcm = **buffer;
      samples = audioConverter_.isTargetFormat(pcm.format())
                    ? AudioConverter::extractFloatSamples(pcm)
                    : audioConverter_.convertBuffer(pcm, audioConverter_.targetFormat());
    } catch (...) {
      failure = std::current_exception();
    }

    // The guard lives for one pass of the loop, so the lock is free again while the next buffer is
    // awaited.
    Lock guard = lock();
    if (token.isCancelled() || (failure && platform::isCancellation(failure))) {
      // A buffer taken just before the cancellation is kept in the audio position, so that a
      // recognizer started next windows it: no buffer is lost between two recognizers.
      if (!failure && schedule_) schedule_->append(samples);
      closeTokenStream(cancellation());
      return;
    }
    // A buffer that cannot be converted adds no samples to the schedule and closes the token
    // stream, yet the task goes on with the next buffer. Recovery for this error case only logs,
    // so the decoder state stays as it is.
    if (failure) {
      closeTokenStream(failure);
      const auto wrapped =
          SlidingWindowAsrError::audioBufferProcessingFailed(underlyingDescription(failure));
      logger_.error("Audio buffer processing error: " + wrapped.description());
      attemptErrorRecovery(wrapped);
      continue;
    }
    processNewSamples(guard, samples);
  }
  Lock guard = lock();
  // The queue may end while the task is being cancelled; the remaining audio is then left
  // undecoded.
  if (token.isCancelled()) return;
  flushRemainingAudio(guard);
  logger_.info("Recognition task completed");
}

// One append may complete no window, one or several, hence the loop. The lock is passed by
// reference because processWindow releases it while decoding and takes it again before returning.
void SlidingWindowAsrManager::processNewSamples(Lock& lock, const std::vector<float>& samples) {
  schedule_->append(samples);
  // Cancellation is looked at between windows, so samples not yet taken stay in the schedule.
  while (!dispatch::Task::isCancelled()) {
    auto window = schedule_->takeStreamingWindow();
    if (!window) break;
    processWindow(lock, std::move(*window));
  }
}

// Runs once the queue has ended: the schedule hands out its closing windows one by one until it
// has none left.
void SlidingWindowAsrManager::flushRemainingAudio(Lock& lock) {
  while (!dispatch::Task::isCancelled()) {
    auto window = schedule_->takeFlushWindow();
    if (!window) break;
    processWindow(lock, std::move(*window));
  }
}

// Takes one window through decoding, retraction, accumulation, transcript and publishing. Must be
// entered with the lock held and returns with it held, but gives it up during the decode, so
// member state read before that point may have changed after it.
void SlidingWindowAsrManager::processWindow(Lock& lock, SlidingWindowSchedule::Window window) {
  const auto started = std::chrono::steady_clock::now();
  // Counted before the lists are lent out below; the publishing step compares it with the token
  // cursor.
  const std::size_t before = accumulatedTokens_.size();
  using Case = SlidingWindowTokenStreamError::Case;
  // Ends this window without counting it as failed and without attempting recovery.
  if (!decoderState_) {
    closeTokenStream(
        std::make_exception_ptr(SlidingWindowTokenStreamError(Case::invalidNativeUpdate)));
    logger_.error("Decoder state not initialized");
    return;
  }
  if (!engine_) {
    closeTokenStream(
        std::make_exception_ptr(SlidingWindowTokenStreamError(Case::invalidNativeUpdate)));
    return;
  }

  // Decode with the lock given up. Only this task changes the token lists, so they are lent
  // to the engine rather than copied; a reset() meanwhile empties the manager's (already
  // empty) lists and moves the epoch on, and the window's results are then dropped.
  const std::shared_ptr<SlidingWindowEngine> decodingEngine = engine_;
  // The engine updates a copy, so a decode that throws or is dropped leaves decoderState_
  // untouched.
  TdtDecoderState state = TdtDecoderState::copying(*decoderState_);
  std::vector<int> previousTokens = std::move(accumulatedTokens_);
  std::vector<int> previousFrames = std::move(accumulatedTokenTimestamps_);
  // A moved-from vector has an unspecified content, so both are cleared to make them surely empty
  // while the lock is free.
  accumulatedTokens_.clear();
  accumulatedTokenTimestamps_.clear();
  // With a token subscriber, tokens already published as stable must not be taken back. Without
  // one the limit is 0 and the engine may replace any earlier token.
  const int stableTokenCount =
      subscriptions_->tokenContinuation ? static_cast<int>(publishedStableTokenCount_) : 0;
  const std::uint64_t epoch = epoch_;
  // Whole frames only, the remainder is dropped: a window starting at sample 179200 gives frame
  // 140, and so does one starting at 179300.
  const int startFrame = static_cast<int>(window.startSample / samplesPerEncoderFrame);
  const int lastWindowTokenStart = lastWindowTokenStart_;
  // Windows decoded from now on use the boosting session configured now.
  const std::shared_ptr<const VocabularyBoostingSession> boosting = vocabularyBoosting_;
  // Rescoring needs the samples after the decode, so they are copied for the engine when boosting
  // is on and moved into it otherwise.
  const bool keepsSamples = boosting != nullptr;
  // Read before the samples may be moved away; the token update later needs it for the end of the
  // window's range.
  const std::size_t windowSampleCount = window.samples.size();
  WindowDecodeResult decoded;
  std::exception_ptr failure;
  lock.unlock();
  try {
    decoded = decodingEngine->decodeWindow(
        keepsSamples ? window.samples : std::move(window.samples), state, previousTokens,
        previousFrames, startFrame, window.isLastChunk, config_.language, stableTokenCount,
        lastWindowTokenStart);
  } catch (...) {
    // Held back until the lock is taken again, since handling it changes shared state.
    failure = std::current_exception();
  }
  lock.lock();
  // Returning before the lists are handed back is what keeps the state left by the reset: old
  // tokens never reappear in it.
  if (epoch != epoch_) {
    logger_.debug("Dropped a window decoded across a reset");
    return;
  }
  // Handed back before the failure is examined, so a failed window costs none of the tokens
  // gathered earlier.
  accumulatedTokens_ = std::move(previousTokens);
  accumulatedTokenTimestamps_ = std::move(previousFrames);
  if (failure) {
    handleWindowFailure(failure);
    return;
  }
  // Adopted only after a successful decode of the current epoch.
  decoderState_.emplace(std::move(state));
  // The engine may have been released while the lock was free. The local pointer kept it alive for
  // the decode, but the work below goes through the member.
  if (!engine_) {
    closeTokenStream(
        std::make_exception_ptr(SlidingWindowTokenStreamError(Case::invalidNativeUpdate)));
    return;
  }
  const SlidingWindowEngine& engine = *engine_;
  const std::optional<AsrModelVersion> version = engine.modelVersion();
  const bool joinsWithoutSpaces = version == AsrModelVersion::tdtJa;
  const std::string wordSeparator = separator();

  // Retraction: a count equal to the whole list takes nothing back.
  const int retractedCount = decoded.dropPrevious;
  // With 10 tokens, a count of 3 leaves 7, while a count of 10 or more leaves all 10.
  if (retractedCount > 0 && static_cast<std::size_t>(retractedCount) < accumulatedTokens_.size()) {
    const auto count = static_cast<std::size_t>(retractedCount);
    // The tail is copied before the list shrinks, because its text must also be taken out of the
    // transcript.
    std::vector<int> retracted(accumulatedTokens_.end() - static_cast<std::ptrdiff_t>(count),
                               accumulatedTokens_.end());
    accumulatedTokens_.resize(accumulatedTokens_.size() - count);
    // Capped at the list's own size so that the unsigned subtraction cannot wrap: 2 frames with a
    // count of 3 give size 0.
    accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() -
                                       std::min(count, accumulatedTokenTimestamps_.size()));
    transcript_.removeRetractedText(engine.convertTokensToText(retracted), joinsWithoutSpaces);
  }
  // The index at which this window's tokens will begin, and the number of earlier tokens that
  // survived it.
  const std::size_t retained = accumulatedTokens_.size();

  WindowDecodeResult newTokens = std::move(decoded);
  // The engine counts frames from the window's start; with a start frame of 140, frame 5 becomes
  // 145. This has to happen before any timings are made.
  for (int& frame : newTokens.timestamps) frame += startFrame;
  const std::vector<int>& newIds = newTokens.tokens;

  // The window result, without unknown tokens.
  const WindowDecodeResult known = engine.removeUnknownTokens(newTokens);
  // Text, confidence and the published timings come from the filtered list, whereas the
  // accumulated list and the token revision use the unfiltered one.
  const std::string windowText = engine.convertTokensToText(known.tokens);
  const std::vector<TokenTiming> windowTimings = engine.createTokenTimings(known);
  const float confidence = engine.calculateConfidence(static_cast<int>(known.tokens.size()),
                                                      isBlank(windowText), known.confidences);
  // Besides the decode, this includes any wait for the lock afterwards.
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Whether the window's first piece continues the last word, and that word, asked before
  // the new tokens join the list.
  std::optional<std::string> continuedWord;
  // With no earlier tokens there is no word to continue. Ids without a vocabulary piece are
  // skipped when the pieces are collected.
  if (retained > 0) {
    std::vector<std::string> pieces;
    pieces.reserve(newIds.size());
    for (int id : newIds) {
      if (auto piece = engine.piece(id)) pieces.push_back(std::move(*piece));
    }
    if (AsrManager::firstPieceContinuesWord(pieces, version)) {
      continuedWord = engine.trailingWordText(accumulatedTokens_);
    }
  }

  // Accumulate, including unknown tokens; frames padded with −1 when the engine gave fewer.
  accumulatedTokens_.insert(accumulatedTokens_.end(), newIds.begin(), newIds.end());
  // A window that brought no tokens leaves the mark at the last window that did.
  if (!newIds.empty()) lastWindowTokenStart_ = static_cast<int>(retained);
  for (std::size_t i = 0; i < newIds.size(); ++i) {
    // One entry is added per token so that both lists grow together: 4 ids with 3 frames store −1
    // for the fourth.
    accumulatedTokenTimestamps_.push_back(i < newTokens.timestamps.size() ? newTokens.timestamps[i]
                                                                          : -1);
  }
  // Starting from 0 lets a window without tokens pass harmlessly, and the maximum below means the
  // last processed frame never moves backwards here.
  int largestFrame = 0;
  for (int frame : newTokens.timestamps) largestFrame = std::max(largestFrame, frame);
  lastProcessedFrame_ = std::max(lastProcessedFrame_, largestFrame);
  ++segmentIndex_;
  ++processedChunks_;
  logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + windowText +
                "', time: " + foundation::stringFormat("%.3f", processingTime) + "s)");

  // Confirmation counts all audio received so far, not the window's own context.
  const double contextSeconds = static_cast<double>(schedule_->receivedSamples()) /
                                static_cast<double>(SlidingWindowAsrConfig::sampleRate);
  // Both limits are inclusive and both must be met. With limits of 10 s and 0.8, 12 s of audio at
  // confidence 0.75 stays unconfirmed.
  const bool isConfirmed = config_.minContextForConfirmation <= contextSeconds &&
                           config_.confirmationThreshold <= confidence;

  std::optional<VocabularyRescorer::RescoreOutput> rescored;
  // The samples are still present here because the same boosting pointer decided above that they
  // were to be copied.
  if (boosting) rescored = boosting->rescore(windowText, windowTimings, window.samples);
  SlidingWindowTranscript::BoostedText boosted =
      SlidingWindowTranscript::boostedText(windowText, rescored, boosting != nullptr);

  const std::string transcriptText =
      continuedWord
          ? transcript_.attachWordContinuation(boosted.displayText, windowText, *continuedWord)
          : boosted.displayText;
  transcript_.updateTranscripts(confidence, transcriptText, wordSeparator, isConfirmed,
                                contextSeconds, config_.minContextForConfirmation);
  transcript_.lastWindowRenderedLastWord = SlidingWindowTranscript::renderedLastWord(
      windowText, boosted.displayText, boosted.appliedReplacements);
  transcript_.lastWindowReplacements = boosted.appliedReplacements;

  // Publishing: the token revision first; a window whose revision cannot be made fails and
  // publishes no transcription update.
  Subscriptions& subs = *subscriptions_;
  // The lists and the transcript already contain the window at this point. A throw below resets
  // the decoder state through handleWindowFailure but does not take the window's tokens back out.
  if (subs.tokenContinuation) {
    try {
      std::vector<TokenTiming> timings = engine.createTokenTimings(newTokens);
      // Timings must match the new ids one for one, in number and in order; the same ids in
      // another order are refused as well.
      bool fits = timings.size() == newIds.size();
      for (std::size_t i = 0; fits && i < timings.size(); ++i)
        fits = timings[i].tokenId == newIds[i];
      if (!fits) throw SlidingWindowTokenStreamError(Case::invalidNativeUpdate);
      // The stable count never falls: if the last word starts at token 18 but 20 were already
      // published as stable, it remains 20.
      const std::int64_t stable = std::max<std::int64_t>(
          engine.trailingWordStartIndex(accumulatedTokens_, accumulatedTokenTimestamps_),
          publishedStableTokenCount_);
      // The cursor must have seen exactly the tokens held before this window, and the window
      // cannot retain more than there were. Otherwise the revision would not build on the one
      // published before it.
      if (tokenCursor_.count() != static_cast<std::int64_t>(before) || before < retained) {
        throw SlidingWindowTokenStreamError(Case::invalidLineage);
      }
      SlidingWindowTokenUpdate update = tokenCursor_.advance(
          SlidingWindowTokenCursor::Step{
              .retainedTokenCount = static_cast<std::int64_t>(retained),
              .stableTokenCount = stable,
              .window = {window.startSample,
                         window.startSample + static_cast<std::int64_t>(windowSampleCount)},
              .center = window.center,
              .isConfirmed = isConfirmed},
          std::move(timings));
      subs.tokenContinuation->yield(std::move(update));
      // Raised only after the update went out, so a failed revision leaves the previous limit in
      // force.
      publishedStableTokenCount_ = stable;
    } catch (...) {
      handleWindowFailure(std::current_exception());
      return;
    }
  }
  if (subs.updateContinuation) {
    // The ids include unknown tokens but the timings do not, so the two lists can differ in length
    // and must not be paired by index.
    subs.updateContinuation->yield(
        SlidingWindowTranscriptionUpdate{.text = boosted.displayText,
                                         .isConfirmed = isConfirmed,
                                         .confidence = confidence,
                                         .timestamp = std::chrono::system_clock::now(),
                                         .tokenIds = newIds,
                                         .tokenTimings = windowTimings,
                                         .ctcDetectedTerms = std::move(boosted.ctcDetectedTerms),
                                         .ctcAppliedTerms = std::move(boosted.ctcAppliedTerms),
                                         .ctcReplacements = std::move(boosted.ctcReplacements),
                                         .confirmedTranscript = transcript_.confirmedTranscript,
                                         .volatileTranscript = transcript_.volatileTranscript});
  }
}

// Called with the lock held, for decode errors and for token revisions that could not be made.
// Cancellation closes the token stream but is neither counted nor recovered from; other errors are
// recorded in lastWindowError_ before recovery starts.
void SlidingWindowAsrManager::handleWindowFailure(std::exception_ptr error) {
  // An ordinary error that surfaces once the task is cancelled is treated as the cancellation.
  if (platform::isCancellation(error) || dispatch::Task::isCancelled()) {
    closeTokenStream(cancellation());
    return;
  }
  closeTokenStream(error);
  ++failedWindowCount_;
  lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(underlyingDescription(error));
  logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                "): " + lastWindowError_->description());
  attemptErrorRecovery(*lastWindowError_);
}

// Among the named cases only a model processing failure changes state, by renewing the decoder
// state; the others just log.
void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error) {
  logger_.warning("Attempting error recovery for: " + textualForm(error));
  using Case = SlidingWindowAsrError::Case;
  switch (error.errorCase()) {
    case Case::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      return;
    case Case::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      return;
    case Case::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      return;
    case Case::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderState();
      return;
    case Case::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      return;
    case Case::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      return;
    case Case::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      return;
  }
  // A value outside the named cases gets the same reset as a model failure.
  resetDecoderState();
}

// Renews the decoder state alone; accumulated tokens and transcript stay. Without an engine it
// does nothing.
void SlidingWindowAsrManager::resetDecoderState() {
  if (!engine_) return;
  try {
    decoderState_.emplace(TdtDecoderState::make(decoderLayerCount()));
  } catch (const std::exception& error) {
    // When make throws, the old state is still in place, so it is emptied explicitly. Later
    // windows then stop at processWindow's check for a missing state.
    decoderState_.reset();
    logger_.error("Failed to reset decoder state: " + underlyingDescription(error));
    return;
  }
  logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace drovan
