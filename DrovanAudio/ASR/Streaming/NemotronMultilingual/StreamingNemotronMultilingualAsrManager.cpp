/*
 * Runs a streaming recognizer over chunks of fixed length. Audio arrives through a queue or with
 * process(), is gathered in audioBuffer_ and decoded chunk by chunk; adoptChunk() then adds the
 * tokens, timings and frame count of a chunk to the running utterance. finish() pads and decodes
 * what is left, returns the text and empties the token lists, while reset() also puts the model
 * state back to its start. Public methods do their work inside isolated(), except appendAudio(),
 * and the helpers named Locked expect to be called from within it.
 */
#include "ASR/Streaming/NemotronMultilingual/StreamingNemotronMultilingualAsrManager.h"

#include <cstdlib>
#include <limits>

#include "ASR/Streaming/EncoderCacheManager.h"
#include "ASR/Streaming/NemotronMelExtractor.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronVocabularyBias.h"
#include "ASR/Streaming/StreamingArrays.h"
#include "ASR/Streaming/StreamingAsrUtils.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ModelHub/DownloadError.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"
#include "dispatch/Task.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// Length of one encoder frame, the unit of token times: the default chunk of 1120 ms spans 14 of
// them.
constexpr double kFrameSeconds = 0.08;

bool isWhitespaceScalar(char32_t scalar) { return foundation::isWhitespace(scalar); }

}  // namespace

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::shared_ptr<coreml::MLModelConfiguration> configuration)
    : logger_("NemotronMultilingualStreaming"),
      audioConverter_(std::make_unique<AudioConverter>()),
      mlConfiguration_(configuration ? std::move(configuration)
                                     : MLModelConfigurationUtils::defaultConfiguration(
                                           coreml::MLComputeUnits::cpuAndNeuralEngine)) {
  // Before a model set is loaded, the defaults of the configuration stand: blank id 13087 as the
  // last token, which means that no token has been emitted yet, and prompt id 101.
  state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
  currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// --- Settings and counters -------------------------------------------------------------------

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
  // Returned by value, so the caller holds a snapshot that later changes do not reach.
  return isolated([&] { return config_; });
}
std::shared_ptr<coreml::MLModelConfiguration>
StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
  return isolated([&] { return mlConfiguration_; });
}
bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
  return isolated([&] { return appendTerminalPunctuation_; });
}
// Read when finish() builds its result, so a change at any time before that applies to the whole
// utterance. Partial transcripts do not use it.
void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool append) {
  isolated([&] { appendTerminalPunctuation_ = append; });
}
void StreamingNemotronMultilingualAsrManager::setPartialCallback(Callback callback) {
  isolated([&] { partialCallback_ = std::move(callback); });
}

void StreamingNemotronMultilingualAsrManager::setLanguage(
    const std::optional<std::string>& languageCode) {
  isolated([&] {
    // The loaded dictionary holds 32-bit values only (validated with the metadata).
    currentPromptId_ = static_cast<std::int32_t>(config_.promptId(languageCode));
    // Has to be stored before the seeding below, which looks the language tag up by this code.
    currentLanguageCode_ = languageCode;
    logger_.info("Prompt id set to " + std::to_string(currentPromptId_) + " for language " +
                 languageCode.value_or("auto"));
    // Seeding goes on from the decoder state as it stands, so in the middle of a stream it adds
    // the tag to the history and does not start the decoder afresh.
    if (useForcedPrefix_) seedForcedPrefixLogged();
  });
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
  isolated([&] {
    // Turning the prefix off does not undo a seed already in the decoder state; the next reset()
    // then leaves the decoder unseeded.
    useForcedPrefix_ = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (enabled) seedForcedPrefixLogged();
  });
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
  return isolated([&] { return useForcedPrefix_; });
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
  isolated([&] {
    // An id that does not fit, such as 2147483648, leaves the previous one in place.
    if (promptId < std::numeric_limits<std::int32_t>::min() ||
        promptId > std::numeric_limits<std::int32_t>::max()) {
      logger_.warning("Ignoring prompt id " + std::to_string(promptId) +
                      ": prompt ids are 32-bit integers");
      return;
    }
    // The language code stays as it was, so a forced prefix still uses the language last given to
    // setLanguage().
    currentPromptId_ = static_cast<std::int32_t>(promptId);
  });
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
  return isolated([&] { return static_cast<std::int64_t>(currentPromptId_); });
}
// This can also be the language given to setLanguage(): seeding a forced prefix sets it when no
// tag has been decoded yet.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
  return isolated([&] { return firstDetectedLanguage_; });
}
std::uint64_t StreamingNemotronMultilingualAsrManager::prepNanos() const {
  return isolated([&] { return prepNanos_; });
}
std::uint64_t StreamingNemotronMultilingualAsrManager::encNanos() const {
  return isolated([&] { return encNanos_; });
}
std::uint64_t StreamingNemotronMultilingualAsrManager::decNanos() const {
  return isolated([&] { return decNanos_; });
}
std::int64_t StreamingNemotronMultilingualAsrManager::chunkCount() const {
  return isolated([&] { return chunkCount_; });
}
std::int64_t StreamingNemotronMultilingualAsrManager::vadSkipCount() const {
  return isolated([&] { return vadSkipCount_; });
}
std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsTotal() const {
  return isolated([&] { return specWindowsTotal_; });
}
std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsAllBlank() const {
  return isolated([&] { return specWindowsAllBlank_; });
}
std::int64_t StreamingNemotronMultilingualAsrManager::specWindowsHitNonBlank() const {
  return isolated([&] { return specWindowsHitNonBlank_; });
}
std::int64_t StreamingNemotronMultilingualAsrManager::detectedBlankSpanCount() const {
  return isolated([&] { return detectedBlankSpanCount_; });
}
std::int64_t StreamingNemotronMultilingualAsrManager::blankRescueCount() const {
  return isolated([&] { return blankRescueCount_; });
}
std::size_t StreamingNemotronMultilingualAsrManager::transcriptIdsRead() const {
  // Sums two transcripts that each keep their own count. Their clear() leaves the counts alone, so
  // the sum goes on growing across utterances.
  return isolated([&] { return transcriptText_.idsRead() + publishedText_.idsRead(); });
}
std::size_t StreamingNemotronMultilingualAsrManager::heldBackEntriesRead() const {
  return isolated([&] { return heldBackPrefix_.entriesRead(); });
}
std::int64_t StreamingNemotronMultilingualAsrManager::jointNoEncProjBatchedK() const {
  return isolated([&] { return jointNoEncProjBatchedK_; });
}
void StreamingNemotronMultilingualAsrManager::setModelCompiler(ModelCompiler compiler) {
  isolated([&] { compiler_ = std::move(compiler); });
}

StreamingNemotronMultilingualAsrManager::Models StreamingNemotronMultilingualAsrManager::models()
    const {
  return isolated([&] { return models_; });
}
StreamingNemotronMultilingualAsrManager::PredictionOptions
StreamingNemotronMultilingualAsrManager::predictionOptions() const {
  return isolated([&] { return options_; });
}
StreamingNemotronMultilingualAsrManager::StepBuffers
StreamingNemotronMultilingualAsrManager::stepBuffers() const {
  return isolated([&] { return stepBuffers_; });
}
StreamingNemotronMultilingualAsrManager::StreamingState
StreamingNemotronMultilingualAsrManager::streamingState() const {
  // The struct is copied but its decoder arrays are held by shared pointer, so the caller sees the
  // arrays the recognizer works with.
  return isolated([&] { return state_; });
}
std::shared_ptr<const NemotronMultilingualTokenizer>
StreamingNemotronMultilingualAsrManager::tokenizer() const {
  return isolated([&] { return tokenizer_; });
}
std::optional<std::filesystem::path> StreamingNemotronMultilingualAsrManager::modelDirectory()
    const {
  return isolated([&] { return modelDirectory_; });
}
std::int64_t StreamingNemotronMultilingualAsrManager::processedChunks() const {
  return isolated([&] { return processedChunks_; });
}
bool StreamingNemotronMultilingualAsrManager::hasPrefetchedChunk() const {
  return isolated([&] { return prefetchedEncoded_ != nullptr; });
}
std::size_t StreamingNemotronMultilingualAsrManager::bufferedSampleCount() const {
  // Includes samples already decoded but not yet erased by compactBuffer(). With two default
  // chunks of 17920 decoded and 1000 samples left, this gives 36840, while pendingSampleCount()
  // gives 1000.
  return isolated([&] { return audioBuffer_.size() + queue_.size(); });
}
std::size_t StreamingNemotronMultilingualAsrManager::pendingSampleCount() const {
  return isolated([&] { return audioBuffer_.size() - audioBufferOffset_ + queue_.size(); });
}

// --- Streaming state, forced prefix, reset ---------------------------------------------------

void StreamingNemotronMultilingualAsrManager::resetStreamingState() {
  lastDeliveredPartialText_.reset();
  resetRescueModelState();
  resetBlankRescueState();
}

// Puts back what the models carry from chunk to chunk: encoder caches and state, mel cache,
// prefetched output, decoder state and last token. Tokens, timings and buffered audio are left
// alone. The sizes come from config_, so the configuration must already belong to the loaded
// models.
void StreamingNemotronMultilingualAsrManager::resetRescueModelState() {
  auto caches = EncoderCacheManager::createInitialCaches(
      {config_.cacheChannelShape, config_.cacheTimeShape, std::vector<std::int64_t>{1}});
  state_.cacheChannel = std::move(caches.channel);
  state_.cacheTime = std::move(caches.time);
  state_.cacheLen = std::move(caches.len);
  // Only an encoder that declares Core ML state gets a new state object.
  if (models_.encoder && !models_.encoder->modelDescription().stateDescriptionsByName.empty()) {
    state_.encoderState = models_.encoder->makeState();
  }
  state_.cacheLen->setNumber(0, 1);  // the length cache starts at 1
  state_.melCache.reset();
  // Output computed ahead belongs to the stream before the reset and must not be taken for that of
  // the next chunk.
  prefetchedEncoded_.reset();
  prefetchedEncoderProj_.reset();
  // Layers, batch, hidden size: {2, 1, 640} with the default configuration.
  const std::vector<std::int64_t> stateShape = {config_.decoderLayers, 1, config_.decoderHidden};
  state_.hState =
      EncoderCacheManager::createZeroArray(stateShape, coreml::MLMultiArrayDataType::float32);
  state_.cState =
      EncoderCacheManager::createZeroArray(stateShape, coreml::MLMultiArrayDataType::float32);
  state_.lastToken = static_cast<std::int32_t>(config_.blankIdx);
}

// Runs the decoder once on the language tag, as if the tag had just been emitted, and keeps the
// resulting state and last token. This needs a separate decoder model; with only a fused step
// model it returns without seeding. The tag is not added to accumulatedTokenIds_, so it counts
// neither as a decoded token nor in the timings.
void StreamingNemotronMultilingualAsrManager::seedForcedPrefix() {
  if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !models_.decoder ||
      !state_.hState || !state_.cState) {
    return;
  }
  // The tag must match the code exactly, case included, whereas promptId() also tries other
  // spellings. A language can therefore have a prompt and still get no seed.
  const auto tag = tokenizer_->langTagTokenId(*currentLanguageCode_);
  if (!tag) {
    logger_.info("Forced prefix: no lang-tag token for " + *currentLanguageCode_ +
                 "; skipping seed");
    return;
  }
  // Tag ids are validated as 32-bit with the metadata.
  const auto tagId = static_cast<std::int32_t>(*tag);
  const coreml::MLDictionaryFeatureProvider input(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"token", streaming::int32Array({1, 1}, tagId)},
          {"token_length", streaming::int32Array({1}, 1)},
          {"h_in", state_.hState},
          {"c_in", state_.cState}});
  const auto output = models_.decoder->prediction(input, coreml::MLPredictionOptions());
  auto h = ml::arrayFeature(*output, "h_out");
  auto c = ml::arrayFeature(*output, "c_out");
  // Both arrays are checked before either is stored, so the state is replaced as a whole or not at
  // all.
  if (!h || !c) {
    logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
    return;
  }
  state_.hState = std::move(h);
  state_.cState = std::move(c);
  state_.lastToken = tagId;
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = currentLanguageCode_;
  logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(tagId) +
               " for " + *currentLanguageCode_);
}

// Lets settings and reset() succeed when seeding fails. The decoder state is assigned only after
// the prediction has returned, so a failed prediction leaves it as it was.
void StreamingNemotronMultilingualAsrManager::seedForcedPrefixLogged() {
  try {
    seedForcedPrefix();
  } catch (const std::exception& error) {
    logger_.error("Forced prefix seeding failed: " + errorDescription(error));
  }
}

void StreamingNemotronMultilingualAsrManager::reset() {
  isolated([&] { resetLocked(); });
}

// Starts a new stream and drops audio not yet decoded, including what appendAudio() queued. The
// prompt id, language code, forced-prefix switch and vocabulary terms are settings and survive.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
  lastDeliveredPartialText_.reset();
  queue_.clear();
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  transcriptText_.clear();
  publishedText_.clear();
  heldBackPrefix_.clear();
  processedChunks_ = 0;
  accumulatedTokenTimings_.clear();
  absoluteFrameBase_ = 0;
  lastFinishTokenTimings_.clear();
  audioBufferOffset_ = 0;
  // Cleared before the seeding at the end, which fills it again with the forced language.
  firstDetectedLanguage_.reset();
  if (vocabularyBias_) vocabularyBias_->reset();
  // A failure here is logged only; the token lists and the audio are already empty by then.
  try {
    resetStreamingState();
  } catch (const std::exception& error) {
    logger_.error("Failed to reset states: " + errorDescription(error));
  }
  // Must follow the state reset, which would otherwise overwrite the seeded decoder arrays with
  // zeros.
  if (useForcedPrefix_) seedForcedPrefixLogged();
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
  isolated([&] {
    // Comes first because it allocates new caches and decoder arrays, which the lines below then
    // release. Afterwards process() and finish() throw notInitialized, since the mel extractor is
    // gone.
    resetLocked();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    // Every model goes, the fused ones included: none may outlive the folder it belongs to.
    clearModelSet();
    state_.cacheChannel.reset();
    state_.cacheTime.reset();
    state_.cacheLen.reset();
    state_.melCache.reset();
    state_.hState.reset();
    state_.cState.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
  });
}

// --- Audio and chunks ------------------------------------------------------------------------

bool StreamingNemotronMultilingualAsrManager::hasDecodePath() const {
  // One fused step model is enough on its own; without one, the separate decoder and joint are
  // both needed.
  return models_.decoderJoint || models_.decoderJointNoEncProj || models_.decoderJointArgmax ||
         (models_.decoder && models_.joint);
}

bool StreamingNemotronMultilingualAsrManager::readyToDecode() const {
  return hasDecodePath() && melExtractor_ && models_.encoder && tokenizer_;
}

void StreamingNemotronMultilingualAsrManager::appendLocked(const avf::AVAudioPCMBuffer& buffer,
                                                           std::vector<float>& into) const {
  StreamingAsrUtils::appendAudio(buffer, *audioConverter_, into);
}

// Never takes the recognizer's lock: a chunk being decoded does not hold up the capture.
void StreamingNemotronMultilingualAsrManager::appendAudio(const avf::AVAudioPCMBuffer& buffer) {
  // The samples wait in the queue until the next process() or finish() moves them into
  // audioBuffer_, ahead of any samples given to that call.
  queue_.append(buffer, *audioConverter_);
}

// Returns an empty string even when chunks were decoded. The text comes from the partial callback,
// getPartialTranscript() or finish().
std::string StreamingNemotronMultilingualAsrManager::process(const avf::AVAudioPCMBuffer& buffer) {
  return isolated([&] {
    std::vector<float> samples;
    // Converted into a vector of its own first, so a conversion that throws leaves audioBuffer_
    // unchanged.
    appendLocked(buffer, samples);
    processLocked(samples);
    return std::string();
  });
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
  return isolated([&] {
    processLocked(samples);
    return std::string();
  });
}

void StreamingNemotronMultilingualAsrManager::processLocked(std::span<const float> samples) {
  // Checked before the queue is emptied, so queued audio is still there once the models are
  // loaded.
  if (!readyToDecode()) throw ASRError::notInitialized();
  queue_.takeInto(audioBuffer_);
  // From here on the samples are pending even if decoding throws; a caller that sends them again
  // after an error would have them decoded twice.
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  decodeWholeChunksLocked();
}

// Decodes while a full chunk is pending, 17920 samples by default, and leaves the shorter rest for
// later. audioBufferOffset_ marks the first sample not yet consumed.
void StreamingNemotronMultilingualAsrManager::decodeWholeChunksLocked() {
  const auto length = static_cast<std::size_t>(config_.chunkSamples());
  while (audioBuffer_.size() - audioBufferOffset_ >= length) {
    // Checked before the offset moves, so a cancelled call loses no audio.
    dispatch::Task::checkCancellation();
    // The spans point straight into audioBuffer_, which must not grow or shrink until the chunk
    // has been processed.
    const std::span<const float> chunk(audioBuffer_.data() + audioBufferOffset_, length);
    std::optional<std::span<const float>> next;
    // The following chunk is handed along only when it is complete: with 40000 samples pending it
    // is, with 30000 it is not.
    if (audioBuffer_.size() - audioBufferOffset_ - length >= length) {
      next = std::span<const float>(chunk.data() + length, length);
    }
    // Consumed as soon as it is adopted: a partial callback that throws afterwards must not
    // leave it pending to be decoded twice. A chunk that failed stays pending.
    const auto consumed = consumedChunks_;
    audioBufferOffset_ += length;
    try {
      processChunkWithBlankRescue(chunk, next);
    } catch (...) {
      // adoptChunk() raises the counter before it publishes. An unchanged counter thus means that
      // the chunk was not adopted, and its samples become pending again.
      if (consumedChunks_ == consumed) audioBufferOffset_ -= length;
      throw;
    }
    // Erasing moves all remaining samples, so it is put off until more than 16 chunks have been
    // consumed instead of being done after each one.
    if (audioBufferOffset_ > 16 * length) compactBuffer();
  }
}

void StreamingNemotronMultilingualAsrManager::compactBuffer() {
  audioBuffer_.erase(audioBuffer_.begin(),
                     audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
  // The offset counts from the start of the buffer, so it has to go back to zero together with the
  // erase.
  audioBufferOffset_ = 0;
}

// Takes over the result of one chunk. tokenFrames must run parallel to tokenIds, with frames
// counted from the start of the chunk.
void StreamingNemotronMultilingualAsrManager::adoptChunk(const ChunkOutcome& outcome) {
  const auto& tags = config_.langTagTokenIds;
  for (std::size_t i = 0; i < outcome.tokenIds.size(); ++i) {
    const Id id = outcome.tokenIds[i];
    // Tag ids are kept in this list too, because the transcript decode finds the language from
    // them. They get no timing, so there can be fewer timings than ids.
    accumulatedTokenIds_.push_back(id);
    const auto piece = tokenizer_ ? tokenizer_->rawToken(id) : std::nullopt;
    if (tags.count(id)) {
      if (!firstDetectedLanguage_ && piece) {
        firstDetectedLanguage_ = NemotronMultilingualTokenizer::languageCode(*piece);
      }
      continue;
    }
    TokenTiming timing;
    timing.token = piece.value_or("");
    timing.tokenId = static_cast<int>(id);
    // With 14 frames before this chunk, a token at its frame 3 is at frame 17 and lasts from 1.36
    // s to 1.44 s.
    timing.startTime =
        static_cast<double>(absoluteFrameBase_ + outcome.tokenFrames[i]) * kFrameSeconds;
    timing.endTime = timing.startTime + kFrameSeconds;
    // A fixed value, not a score from the model.
    timing.confidence = 1.0f;
    accumulatedTokenTimings_.push_back(std::move(timing));
  }
  // Moved on after the loop, since the times above count from the start of this chunk, and also
  // for a chunk without tokens, so that later times stay right.
  absoluteFrameBase_ += outcome.frames;
  ++processedChunks_;
  // Raised before publishing: if the partial callback throws, the callers can tell that this chunk
  // has already been adopted.
  ++consumedChunks_;
  if (!outcome.tokenIds.empty()) publishPartialIfChanged(false);
}

// --- Results ---------------------------------------------------------------------------------

std::string StreamingNemotronMultilingualAsrManager::finish() {
  return isolated([&] { return finishLocked(); });
}

StreamingNemotronMultilingualAsrManager::FinishResult
StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
  return isolated([&] {
    // Has to run before the timings are read, because it fills them. Doing both in one isolated
    // block keeps another finish() from coming in between.
    std::string text = finishLocked();
    return FinishResult{std::move(text), lastFinishTokenTimings_};
  });
}

// Ends the utterance but not the stream: encoder caches, detected language, frame base and chunk
// count carry on, so later token times continue from here. Call reset() before unrelated audio.
std::string StreamingNemotronMultilingualAsrManager::finishLocked() {
  dispatch::Task::checkCancellation();
  if (!readyToDecode()) throw ASRError::notInitialized();
  // What is appended from now on belongs to the next utterance.
  queue_.takeInto(audioBuffer_);
  // Every whole chunk still pending first, as process() would have decoded it.
  decodeWholeChunksLocked();
  const auto length = static_cast<std::size_t>(config_.chunkSamples());
  if (audioBuffer_.size() > audioBufferOffset_) {
    std::vector<float> last(audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_),
                            audioBuffer_.end());
    // The rest is filled up with silence to the fixed chunk length: 1000 samples get 16920 zeros.
    last.resize(length, 0.0f);
    const auto consumed = consumedChunks_;
    try {
      processChunkWithBlankRescue(last, std::nullopt);
    } catch (...) {
      // An adopted chunk is dropped before the error goes on, so that a second finish() does not
      // decode it again. One that was not adopted stays pending.
      if (consumedChunks_ != consumed) {
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
      }
      throw;
    }
    audioBuffer_.clear();
    audioBufferOffset_ = 0;
  }
  if (blankRescueActive()) {
    // A blank span at the very end of the stream is rescued too.
    if (rescueSpanOpen_) closeBlankRescueSpan();
    publishPartialIfChanged(true);
  }

  auto decoded = transcriptText_.decode(accumulatedTokenIds_, tokenizer_);
  // A language found or forced earlier takes precedence over the one from this decode.
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
  // The results are copied before the lists are emptied; lastDecodeStats() and
  // finishWithTokenTimings() read these copies.
  lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
  lastFinishDetectedLanguage_ = firstDetectedLanguage_;
  lastFinishProcessedChunks_ = processedChunks_;
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  // Must go with the emptied id list. Otherwise a later list at least as long as the old one would
  // be taken for its continuation, and its first ids would be skipped.
  transcriptText_.clear();
  publishedText_.clear();
  heldBackPrefix_.clear();
  accumulatedTokenTimings_.clear();
  lastDeliveredPartialText_.reset();
  if (vocabularyBias_) vocabularyBias_->reset();
  if (appendTerminalPunctuation_) {
    return applyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
  }
  // A member of a local object is not moved by a plain return, hence the explicit move.
  return std::move(decoded.text);
}

// Covers only tokens of chunks already adopted, not audio still pending. Repeated calls are cheap,
// as the transcript reads just the ids added since the last one.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
  return isolated([&] {
    if (!tokenizer_) return std::string();
    auto decoded = transcriptText_.decode(accumulatedTokenIds_, tokenizer_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return std::move(decoded.text);
  });
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
  // Covers the utterance under way, so it is empty right after finish(); finishWithTokenTimings()
  // returns the timings of the finished one.
  return isolated([&] { return accumulatedTokenTimings_; });
}

StreamingNemotronMultilingualAsrManager::DecodeStats
StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
  return isolated([&] {
    // Values of the last finish() that got as far as storing them; reset() does not clear them.
    return DecodeStats{lastFinishTokenCount_, lastFinishDetectedLanguage_,
                       lastFinishProcessedChunks_};
  });
}

// Trims the text, makes its first character upper case and closes it with a full stop: " hello
// world " becomes "Hello world.".
std::string StreamingNemotronMultilingualAsrManager::applyTerminalPunctuation(
    const std::string& text, const std::optional<std::string>& language) {
  const std::u32string scalars = foundation::unicodeScalars(text);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && isWhitespaceScalar(scalars[begin])) ++begin;
  while (end > begin && isWhitespaceScalar(scalars[end - 1])) --end;
  // Text that is empty or only white space comes back unchanged, which also ensures a first and a
  // last character below.
  if (begin == end) return text;
  // Works on grapheme clusters, so a letter with its combining marks is made upper case and
  // compared as one character.
  const auto characters =
      foundation::graphemeClusters(foundation::utf8String(scalars.substr(begin, end - begin)));
  std::string result = foundation::uppercased(characters.front());
  for (std::size_t i = 1; i < characters.size(); ++i) result += characters[i];
  static const char* const kClosers[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
  // Text that already ends in one of these marks gets no second one.
  for (const char* closer : kClosers) {
    if (characters.back() == closer) return result;
  }
  // Matches by prefix, so "zh-CN" gets the ideographic full stop as well. Without a known language
  // the ASCII one is used.
  const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
  return result + (cjk ? "\u3002" : ".");
}

}  // namespace drovan
