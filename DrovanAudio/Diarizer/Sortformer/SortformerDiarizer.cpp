/*
 * Turns audio into frame-wise speaker probabilities, chunk by chunk, and feeds them to one
 * timeline. When streaming, samples collect in audioBuffer_, become mel frames in featureBuffer_,
 * are cut into chunks with context, and run through the model with the speaker cache and FIFO of
 * state_; the results reach the timeline as confirmed or tentative frames. A whole recording takes
 * its chunks from SortformerFeatureLoader but shares the model step and state_. One non-recursive
 * mutex guards models and session, and the private helpers that change the session expect it to be
 * held, except storeModels, which takes it itself. After finalizeSession, new audio is dropped
 * until the session is reset.
 */
#include "Diarizer/Sortformer/SortformerDiarizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "Shared/Audio/AudioConverter.h"
#include "dispatch/Task.h"

namespace drovan {
namespace {

using Guard = std::lock_guard<std::mutex>;

// Overrides the caller's slot count, because the timeline must split the predictions into as many
// values per frame as the model produces.
DiarizerTimelineConfig withSlots(DiarizerTimelineConfig config, std::int64_t slots) {
  config.numSpeakers = slots;
  return config;
}

void append(std::vector<float>& to, std::span<const float> values) {
  to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

// The audio state is set up in the body, once all members exist, because the leading zeros depend
// on melSpectrogram_.
SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       const DiarizerTimelineConfig& timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(withSlots(timelineConfig, config.numSpeakers))),
      state_(config),
      config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config) {
  resetAudioState();
}

// ---- Set-up and lifetime ----

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<coreml::MLComputeUnits> computeUnits) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  // Loading runs without the lock, so other calls are not held up. If it throws, storeModels is
  // not reached and the previous models and session stay as they were.
  const SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
  checkModelConfig(models);
  storeModels(models);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", models.compilationDuration());
  logger_.info(std::string("Sortformer initialized in ") + seconds + "s");
}

void SortformerDiarizer::initialize(const SortformerModels& models) {
  checkModelConfig(models);
  storeModels(models);
  logger_.info("Sortformer initialized with pre-loaded models");
}

// Models, streaming state and session change under one lock, so no chunk can run on a new model
// with the old speaker cache. Anything streamed before is discarded, enrolled speakers included.
void SortformerDiarizer::storeModels(const SortformerModels& models) {
  Guard g(lock_);
  models_ = models;
  state_ = SortformerStreamingState(config_);
  resetSession(false);
}

// A mismatch is logged as an error but does not stop initialisation. A model without an embedded
// configuration cannot be compared and passes silently.
void SortformerDiarizer::checkModelConfig(const SortformerModels& models) const {
  const auto embedded = models.embeddedConfig();
  if (!embedded) return;
  const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext,
                                              config_.chunkRightContext, config_.fifoLen,
                                              config_.spkcacheLen};
  if (*embedded == ours) return;
  const auto describe = [](const SortformerModels::EmbeddedConfig& c) {
    return "(chunkLen=" + std::to_string(c.chunkLen) +
           ", leftCtx=" + std::to_string(c.chunkLeftContext) +
           ", rightCtx=" + std::to_string(c.chunkRightContext) +
           ", fifoLen=" + std::to_string(c.fifoLen) +
           ", spkcacheLen=" + std::to_string(c.spkcacheLen) + ")";
  };
  logger_.error(
      "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This "
      "produces incorrect and much slower diarization. diarizer" +
      describe(ours) + " vs model" + describe(*embedded) +
      ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

void SortformerDiarizer::reset() {
  Guard g(lock_);
  state_ = SortformerStreamingState(config_);
  resetSession(false);
  logger_.debug("Sortformer state reset");
}

// Processing throws notInitialized from here on until models are stored again; addAudio needs no
// model and still buffers.
void SortformerDiarizer::cleanup() {
  Guard g(lock_);
  models_.reset();
  state_.cleanup();
  resetSession(false);
  logger_.info("Sortformer resources cleaned up");
}

// Returns the audio side to the start of a stream: buffers, counters, the end-of-input flag and
// the one-time warning. The session's chunk and frame counters belong to resetSession.
void SortformerDiarizer::resetAudioState() {
  featureBuffer_.clear();
  audioBuffer_.clear();
  startFeat_ = 0;
  lastAudioSample_ = 0;
  melFramesEmitted_ = 0;
  realSamplesReceived_ = 0;
  melInputExhausted_ = false;
  warnedDroppedAudio_ = false;
  // Half an FFT of leading zeros: frame k is then centred on input sample 160·k, as in the
  // whole-recording front end.
  audioBuffer_.assign(static_cast<std::size_t>(melSpectrogram_.nFFT() / 2), 0.0f);
}

// Leaves state_ alone, so the caller decides whether the speaker cache survives; callers that want
// a fresh start replace or clear state_ first. The lock must be held.
void SortformerDiarizer::resetSession(bool keepingSpeakers) {
  resetAudioState();
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  finalized_ = false;
  timeline_->reset(keepingSpeakers);
  // Room for one full chunk plus one more core, (112 + 48) × 128 = 20480 floats by default, to
  // spare the usual streaming steps a reallocation.
  featureBuffer_.reserve(static_cast<std::size_t>(
      (config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

// ---- Properties ----

bool SortformerDiarizer::isAvailable() const {
  Guard g(lock_);
  return models_.has_value();
}
std::int64_t SortformerDiarizer::numFramesProcessed() const {
  Guard g(lock_);
  return numFramesProcessed_;
}
// The lock covers only the copy of the pointer. The caller gets the live timeline, which later
// steps and resets go on changing.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
  Guard g(lock_);
  return timeline_;
}
// Returns a copy, so the caller's snapshot does not follow later chunks.
SortformerStreamingState SortformerDiarizer::state() const {
  Guard g(lock_);
  return state_;
}

// ---- Audio intake ----

std::vector<float> SortformerDiarizer::resampleIfNeeded(
    std::span<const float> samples, std::optional<double> sourceSampleRate) const {
  // An absent rate means the samples are already at 16 kHz; the comparison is exact, so any other
  // value is converted.
  if (sourceSampleRate && *sourceSampleRate != double(config_.sampleRate)) {
    return AudioConverter::withSampleRate(double(config_.sampleRate))
        .resample(samples, *sourceSampleRate);
  }
  return {samples.begin(), samples.end()};
}

void SortformerDiarizer::addAudio(std::span<const float> samples,
                                  std::optional<double> sourceSampleRate) {
  if (sourceSampleRate && *sourceSampleRate != double(config_.sampleRate)) {
    // Converted before the lock is taken, so a long conversion does not block other calls.
    const auto converted = resampleIfNeeded(samples, sourceSampleRate);
    Guard g(lock_);
    appendSamples(converted);
    return;
  }
  Guard g(lock_);
  appendSamples(samples);
}

// Warns once per session; resetAudioState arms the warning again.
void SortformerDiarizer::warnDroppedAudio() {
  if (warnedDroppedAudio_) return;
  logger_.warning(
      "Audio added after finalizeSession is ignored; call reset() to start a new session");
  warnedDroppedAudio_ = true;
}

// Buffers the samples and computes the mel frames they complete. The count is derived from the
// total received so far, so the way a stream is split into calls does not change how many frames
// come out. The lock must be held.
void SortformerDiarizer::appendSamples(std::span<const float> samples) {
  if (melInputExhausted_) {
    warnDroppedAudio();
    return;
  }
  append(audioBuffer_, samples);
  realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
  const std::int64_t halfWindow = config_.melWindow / 2;
  // Needed because integer division rounds towards zero: with 100 samples, (100 − 200) / 160 + 1
  // would give 1 and announce a frame whose window is not filled yet.
  if (realSamplesReceived_ < halfWindow) return;
  // Frame k is complete once the input reaches sample 160·k + 200.
  const std::int64_t covered = (realSamplesReceived_ - halfWindow) / config_.melStride + 1;
  // With 1000 samples received, (1000 − 200) / 160 + 1 = 6 frames are complete; if 4 were already
  // emitted, 2 are computed now.
  const std::int64_t fresh = covered - melFramesEmitted_;
  if (fresh > 0) computeMelFrames(fresh);
}

// Computes the next `count` frames from the front of audioBuffer_ and then drops 160 samples per
// frame. This keeps the buffer starting half an FFT before the centre of the next frame, which the
// frame positions rely on.
void SortformerDiarizer::computeMelFrames(std::int64_t count) {
  auto result = melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                      AudioMelSpectrogram::PaddingMode::prePadded,
                                                      static_cast<int>(count));
  // Takes no more than the requested frames, so featureBuffer_ holds whole frames that match the
  // count.
  const auto values = std::min<std::size_t>(result.mel.size(),
                                            static_cast<std::size_t>(count * config_.melFeatures));
  featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                        result.mel.begin() + static_cast<std::ptrdiff_t>(values));
  const std::int64_t consumed = std::min<std::int64_t>(
      count * config_.melStride, static_cast<std::int64_t>(audioBuffer_.size()));
  if (consumed > 0) {
    // Saved before the erase: the next call passes it on as the sample preceding the buffer, so
    // the signal continues across the cut.
    lastAudioSample_ = audioBuffer_[static_cast<std::size_t>(consumed - 1)];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + consumed);
  }
  melFramesEmitted_ += count;
}

// Computes the frames that were still waiting for samples to their right. It works once per
// session; a second call returns at once.
void SortformerDiarizer::flushAudioInput() {
  if (melInputExhausted_) return;
  // Set before the early returns, so that even a session without audio refuses samples after it is
  // finalized.
  melInputExhausted_ = true;
  if (realSamplesReceived_ <= 0) return;
  // Counts the 400-sample windows, 160 apart, that fit into the input with half an FFT added at
  // each end.
  const std::int64_t total =
      (realSamplesReceived_ + melSpectrogram_.nFFT() - config_.melWindow) / config_.melStride + 1;
  const std::int64_t fresh = total - melFramesEmitted_;
  if (fresh <= 0) return;
  // The tail decays so that it is silent after pre-emphasis, like the zeros the
  // whole-recording front end pads with.
  const float preemph = AudioMelSpectrogram::defaultPreemph;
  float value = audioBuffer_.empty() ? 0.0f : audioBuffer_.back();
  for (int i = 0; i < melSpectrogram_.nFFT() / 2; ++i) {
    value *= preemph;
    audioBuffer_.push_back(value);
  }
  computeMelFrames(fresh);
}

// ---- Chunks ----

std::optional<SortformerDiarizer::MelChunk> SortformerDiarizer::nextChunk(bool isFinal) {
  const std::int64_t bands = config_.melFeatures;
  const std::int64_t available = static_cast<std::int64_t>(featureBuffer_.size()) / bands;
  const std::int64_t leftMel = config_.chunkLeftContext * config_.subsamplingFactor;
  const std::int64_t rightMel = config_.chunkRightContext * config_.subsamplingFactor;
  const std::int64_t start = startFeat_;
  const std::int64_t end = std::min(available, start + config_.coreFrames());
  if (start >= end) return std::nullopt;
  // While streaming, a chunk waits for its full right context. The first default chunk needs 48 +
  // 56 = 104 mel frames, which are complete after 103 × 160 + 200 = 16680 samples.
  if (!isFinal && available < end + rightMel) return std::nullopt;
  MelChunk chunk;
  chunk.leftOffset = std::min(start, leftMel);
  chunk.rightOffset = std::min(available - end, rightMel);
  chunk.features.assign(featureBuffer_.begin() + (start - chunk.leftOffset) * bands,
                        featureBuffer_.begin() + (end + chunk.rightOffset) * bands);
  chunk.length = end + chunk.rightOffset - (start - chunk.leftOffset);
  startFeat_ = end;
  // Only the next chunk's left context is still needed.
  const std::int64_t drop = end - leftMel;
  // startFeat_ is an index into featureBuffer_ and has to move with the erase. After the first
  // default chunk end is 48 and drop is 48 − 8 = 40, so startFeat_ becomes 8 and the next chunk
  // finds its 8 frames of left context before it.
  if (drop > 0) {
    featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * bands);
    startFeat_ -= drop;
  }
  return chunk;
}

// Runs one chunk through the model and lets stateUpdater_ update state_ and split the predictions
// into confirmed and tentative. Chunks must arrive in stream order, since each one reads the cache
// and FIFO the previous one left. The caller holds the lock and has checked that models_ is set.
StreamingUpdateResult SortformerDiarizer::runChunk(std::span<const float> features,
                                                   std::int64_t length, std::int64_t leftOffset,
                                                   std::int64_t rightOffset) {
  // Looked at once per chunk, before the model runs, so a cancelled call leaves state_ as the
  // previous chunk left it.
  dispatch::Task::checkCancellation();
  const std::int64_t dims = config_.preEncoderDims;
  const auto output = models_->runMainModel(
      features, length, std::span<const float>(state_.spkcache), state_.spkcacheLength,
      std::span<const float>(state_.fifo), state_.fifoLength);
  const auto embeddingCount = static_cast<std::int64_t>(output.chunkEmbeddings.size());
  // The reported length sizes the span below, so a value beyond the returned embeddings would read
  // past the end of the vector.
  if (output.chunkLength < 0 || output.chunkLength > embeddingCount / dims) {
    throw SortformerError::inferenceFailed(
        "the model reported " + std::to_string(output.chunkLength) + " chunk frames but returned " +
        std::to_string(embeddingCount) + " embedding values (" + std::to_string(dims) +
        " per frame)");
  }
  const std::span<const float> embeddings(output.chunkEmbeddings.data(),
                                          static_cast<std::size_t>(output.chunkLength * dims));
  // Converts the contexts from mel frames to model frames, the left one rounded to the nearest and
  // the right one rounded up. Full default contexts give 8 → 1 and 56 → 7; a last right context of
  // 20 mel frames gives (20 + 7) / 8 = 3.
  const std::int64_t half = config_.subsamplingFactor / 2;
  const std::int64_t leftContext = (leftOffset + half) / config_.subsamplingFactor;
  const std::int64_t rightContext =
      (rightOffset + config_.subsamplingFactor - 1) / config_.subsamplingFactor;
  return stateUpdater_.streamingUpdate(state_, embeddings, output.predictions, leftContext,
                                       rightContext);
}

// Runs every chunk that is ready and returns nothing if there was none, which callers use to tell
// "no new audio" from a result.
std::optional<SortformerDiarizer::StepResult> SortformerDiarizer::processAvailableChunks(
    bool isFinal) {
  if (!models_) throw SortformerError::notInitialized();
  StepResult step;
  step.startFrame = numFramesProcessed_;
  bool ran = false;
  while (auto chunk = nextChunk(isFinal)) {
    auto result = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset);
    append(step.confirmed, result.confirmed);
    // Replaced, not appended: the next chunk predicts this right context again, so only the
    // tentative frames of the last chunk still stand.
    step.tentative = std::move(result.tentative);
    ran = true;
    ++diarizerChunkIndex_;
  }
  if (!ran) return std::nullopt;
  return step;
}

// Hands the timeline the new frames together with the index of the first one, then advances the
// counter.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processStep() {
  auto step = processAvailableChunks(false);
  if (!step) return std::nullopt;
  const std::int64_t slots = config_.numSpeakers;
  const auto finalizedFrames = static_cast<std::int64_t>(step->confirmed.size()) / slots;
  const auto tentativeFrames = static_cast<std::int64_t>(step->tentative.size()) / slots;
  auto update = timeline_->addChunk(
      DiarizerChunkResult(step->startFrame, std::move(step->confirmed), finalizedFrames,
                          std::move(step->tentative), tentativeFrames));
  // Counts confirmed frames only. The tentative ones come back in a later step, which therefore
  // has to start at the same index.
  numFramesProcessed_ += finalizedFrames;
  return update;
}

// ---- Streaming ----

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  Guard g(lock_);
  return processStep();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
  Guard g(lock_);
  // Checked before resampling, so refused audio costs no conversion.
  if (melInputExhausted_) {
    warnDroppedAudio();
    return std::nullopt;
  }
  // Appending and processing share one lock, so audio from another thread cannot slip in between.
  appendSamples(resampleIfNeeded(samples, sourceSampleRate));
  return processStep();
}

// Ends the stream: flushes the last mel frames, runs the remaining chunks and makes everything
// final. A second call returns nothing. Without a model it throws before the flush, so the session
// still accepts audio.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
  Guard g(lock_);
  if (!models_) throw SortformerError::notInitialized();
  if (finalized_) return std::nullopt;
  flushAudioInput();
  std::vector<float> gathered;
  std::vector<float> lastTentative;
  bool ran = false;
  // Without right context to wait for, every remaining chunk runs now.
  while (auto step = processAvailableChunks(true)) {
    append(gathered, step->confirmed);
    lastTentative = std::move(step->tentative);
    ran = true;
  }
  // If no chunk was left to run, the tentative frames the timeline already holds are the latest
  // prediction of the stream's end. If one did run, it has predicted those frames again and the
  // old ones must not be added.
  if (!ran) lastTentative = timeline_->tentativePredictions();
  // The last right context is the end of the stream: it becomes final.
  append(gathered, lastTentative);
  std::optional<DiarizerTimelineUpdate> update;
  if (!gathered.empty()) update = timeline_->addPredictions(gathered, {});
  numFramesProcessed_ += static_cast<std::int64_t>(gathered.size()) / config_.numSpeakers;
  timeline_->finalize();
  finalized_ = true;
  return update;
}

// ---- Whole recordings ----

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback) {
  // Audio already at the model's rate is read where it is: a copy costs 230 MB an hour.
  std::vector<float> resampled;
  // `audio` views either the caller's samples or `resampled`, so both have to stay alive until the
  // loader is done.
  std::span<const float> audio = samples;
  if (sourceSampleRate && *sourceSampleRate != double(config_.sampleRate)) {
    resampled = resampleIfNeeded(samples, sourceSampleRate);
    audio = resampled;
  }
  Guard g(lock_);
  if (!models_) throw SortformerError::notInitialized();
  // Nothing streamed since the last reset (as right after an enrolment): keep the enrolled
  // speakers and the primed speaker cache.
  const bool keep =
      keepingEnrolledSpeakers.value_or(realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
  // resetSession does not touch state_, so a run that does not keep speakers has to clear the
  // cache here, or voices from the previous recording would influence this one.
  if (!keep) state_ = SortformerStreamingState(config_);
  resetSession(keep);

  SortformerFeatureLoader loader(config_, audio);
  const auto total = static_cast<std::int64_t>(audio.size());
  std::vector<float> gathered;
  std::vector<float> lastTentative;
  std::int64_t chunksDone = 0;
  while (auto chunk = loader.next()) {
    auto result =
        runChunk(chunk->chunkFeatures, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset);
    append(gathered, result.confirmed);
    lastTentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
    ++chunksDone;
    // The callback runs with the lock held and must not call a method of this object that takes
    // it, as the mutex is not recursive. Three default chunks report 3 × 48 × 160 = 23040 samples,
    // capped at the total because the last core may be shorter.
    if (progressCallback) {
      progressCallback(
          std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride), total,
          chunksDone);
    }
  }
  // Tentative frames count here, unlike in processStep: the recording is over and no later chunk
  // will confirm them.
  const auto values = static_cast<std::int64_t>(gathered.size() + lastTentative.size());
  numFramesProcessed_ = values / config_.numSpeakers;
  if (config_.debugMode) {
    // An opt-in debugging aid of the caller's, written where the caller watches.
    std::printf(
        "[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%lld, totalFrames=%lld\n",
        static_cast<long long>(diarizerChunkIndex_), static_cast<long long>(values),
        static_cast<long long>(numFramesProcessed_));
    std::fflush(stdout);
  }
  timeline_->rebuild(gathered, lastTentative, keep, finalizeOnCompletion);
  // This is the diarizer's own timeline, not a copy, so the next run or reset changes what the
  // caller holds.
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
  // Decodes the file straight to the model's rate, before the lock is taken; the call below passes
  // no rate, so nothing is converted twice.
  const auto samples =
      AudioConverter::withSampleRate(double(config_.sampleRate)).resampleAudioFile(audioFile);
  return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion,
                         progressCallback);
}

}  // namespace drovan
