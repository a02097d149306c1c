/*
 * Drives a diarization stream from raw audio to a timeline. Audio goes into session_;
 * processPendingChunks pulls out the ready chunks, runs them through model_ and hands the
 * collected rows to timeline_ in one batch. framesFedToModel_ decides how many leading frames are
 * warm-up, so it has to be reset or restored along with the session. A complete run is begin,
 * enqueue, finish. Enrolment sends a voice sample down the same path, between a snapshot and
 * either a rollback or an emptied timeline.
 */
#include "Diarizer/LSEEND/LSEENDDiarizer.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "Diarizer/LSEEND/LSEENDError.h"

namespace drovan {
namespace {

DiarizerTimelineConfig withModel(DiarizerTimelineConfig config, const LSEENDMetadata& metadata) {
  config.numSpeakers = metadata.maxSpeakers;
  config.frameDurationSeconds = metadata.frameDurationSeconds;
  return config;
}

}  // namespace

// timeline_ is built from timelineConfig_, which works because the class declares timelineConfig_
// first.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f))),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig_)) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(std::move(timelineConfig)) {
  initialize(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant,
                               ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt,
                                                      coreml::MLComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
  if (!model) throw LSEENDError::notInitialized();
  // Everything that can fail first, so a failure leaves the diarizer as it was.
  auto session = std::make_unique<LSEENDFeatureProvider>(model->metadata());
  DiarizerTimelineConfig config = withModel(timelineConfig_, model->metadata());
  auto timeline = std::make_shared<DiarizerTimeline>(config);
  session_ = std::move(session);
  model_ = std::move(model);
  timelineConfig_ = config;
  timeline_ = std::move(timeline);
  framesFedToModel_ = 0;
  finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant,
                                ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                coreml::MLComputeUnits computeUnits,
                                const DownloadProgressHandler& progressHandler) {
  initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits,
                                              progressHandler));
}

std::int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline_->numFinalizedFrames(); }

std::optional<std::int64_t> LSEENDDiarizer::targetSampleRate() const {
  if (!model_) return std::nullopt;
  return model_->metadata().sampleRate;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
  if (!model_) return std::nullopt;
  return 1.0 / static_cast<double>(model_->metadata().frameDurationSeconds);
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
  if (!model_) return std::nullopt;
  return model_->metadata().maxSpeakers;
}

void LSEENDDiarizer::addAudio(std::span<const float> samples,
                              std::optional<double> sourceSampleRate) {
  // Empty input returns before the model check, so it does not throw even when no model is
  // attached.
  if (samples.empty()) return;
  if (!session_) throw LSEENDError::notInitialized();
  session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() {
  return processPendingChunks(true, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
  addAudio(samples, sourceSampleRate);
  return process();
}

// Runs the model until the session has no full chunk left. Without updatingWarmup the warm-up
// count set by the provider stands and framesFedToModel_ is left alone, because enrollLocked sets
// that counter itself afterwards. Returns nothing when no rows came out.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::processPendingChunks(
    bool updatingWarmup, const ProgressCallback& progress) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  const LSEENDMetadata& m = model_->metadata();
  const std::int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
  const std::int64_t planned = session_->readyChunks();
  std::vector<float> predictions;
  predictions.reserve(static_cast<std::size_t>(planned * m.maxSpeakers * m.chunkSize));
  std::int64_t done = 0;
  // The session reloads and returns the same input object, so a prediction must be finished before
  // the next chunk is requested.
  while (LSEENDInput* input = session_->emitNextChunk()) {
    if (updatingWarmup) {
      // Warm-up is what remains of convDelay, limited to one chunk. With convDelay 9 and chunkSize
      // 4, successive chunks have 4, 4, 1 and then 0 warm-up frames: at 8 frames fed, 9 - 8 leaves
      // 1, and at 12 the negative difference is clamped to 0.
      input->setWarmupFrames(
          std::clamp<std::int64_t>(m.convDelay - framesFedToModel_, 0, m.chunkSize));
      framesFedToModel_ += m.chunkSize;
    }
    const std::vector<float> rows = model_->predict(*input);
    predictions.insert(predictions.end(), rows.begin(), rows.end());
    ++done;
    if (progress) progress(done * samplesPerChunk, planned * samplesPerChunk, done);
  }
  if (predictions.empty()) return std::nullopt;
  return timeline_->addPredictions(predictions, {});
}

// A repeated call returns nothing until initialize, reset, cleanup or a new complete run clears
// finalized_. The silence has to go in before the last chunks are processed, or the delayed frames
// would stay inside the model; the flag is set last, so a throw leaves it false.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
  if (finalized_) return std::nullopt;
  if (!session_) throw LSEENDError::notInitialized();
  session_->drainRightContextWithSilence(true);
  auto update = processPendingChunks(true, {});
  timeline_->finalize();
  finalized_ = true;
  return update;
}

void LSEENDDiarizer::beginCompleteRun(std::optional<bool> keepingEnrolledSpeakers) {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
  // Decided before the timeline is reset below, while its segments can still be seen.
  const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
  // Kept speakers are tied to their slots by the model state that enrolment built: a fresh
  // state would put whichever voice it meets first into a named slot.
  if (keep) {
    session_->resetKeepingState();
  } else {
    session_->reset();
  }
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(keep);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::finishCompleteRun(
    bool finalizeOnCompletion, const ProgressCallback& progress) {
  // beginCompleteRun has already checked session_ and model_. Without finalizing, no silence is
  // added, so the delayed tail stays pending and the caller can continue the stream with more
  // audio.
  if (finalizeOnCompletion) session_->drainRightContextWithSilence(true);
  processPendingChunks(true, progress);
  if (finalizeOnCompletion) {
    timeline_->finalize();
    finalized_ = true;
  }
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const ProgressCallback& progressCallback) {
  beginCompleteRun(keepingEnrolledSpeakers);
  addAudio(samples, sourceSampleRate);
  return finishCompleteRun(finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(
    const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
  beginCompleteRun(keepingEnrolledSpeakers);
  session_->enqueueAudioFile(audioFile);
  return finishCompleteRun(finalizeOnCompletion, progressCallback);
}

void LSEENDDiarizer::reset() {
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(false);
}

// Leaves timeline_ untouched, so earlier results stay readable through timeline(); work that needs
// the model throws until initialize attaches one again.
void LSEENDDiarizer::cleanup() {
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  model_.reset();
  session_.reset();
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    const std::optional<std::string>& name, bool overwritingAssignedSpeakerName) {
  if (!session_) throw LSEENDError::notInitialized();
  return enrollLocked(samples, sourceSampleRate, name, overwritingAssignedSpeakerName);
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollLocked(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    const std::optional<std::string>& name, bool overwritingAssignedSpeakerName) {
  // Held in an optional so that restore can move it out and success can free it early. Since
  // restore empties it, restore may run at most once; each failing path below calls it and then
  // leaves.
  std::optional<LSEENDFeatureProvider::Snapshot> providerSnapshot = session_->takeSnapshot();
  const DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
  const std::int64_t savedFrames = framesFedToModel_;
  // A refusal and a failure alike put everything back, so the voice sample is never
  // diarized later as stream audio.
  auto restore = [&] {
    session_->rollback(std::move(*providerSnapshot), false);
    providerSnapshot.reset();
    timeline_->rollback(timelineSnapshot, false);
    framesFedToModel_ = savedFrames;
  };
  if (timeline_->hasSegments()) {
    logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
  }
  std::optional<DiarizerTimelineUpdate> update;
  std::set<std::int64_t> protectedSlots;
  try {
    // Audio queued earlier is pushed through first, so the update taken from the second pass below
    // belongs to the voice sample and not to the stream before it.
    session_->drainRightContextWithSilence(true);
    processPendingChunks(true, {});
    // With a name given, slots that already have a named speaker are protected; without one, every
    // existing speaker is. The set is taken before the sample runs, so a speaker that first
    // appears in the sample does not count as protected.
    for (const auto& [slot, speaker] : timeline_->speakers()) {
      if (!name || speaker->name()) protectedSlots.insert(slot);
    }
    session_->enqueueAudio(samples, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    update = processPendingChunks(false, {});
  } catch (...) {
    restore();
    throw;
  }
  // Tentative segments alone are not enough to enrol a voice. Past this check scores has at least
  // one entry, so candidate is set when it is dereferenced below.
  if (!update || update->finalizedSegments.empty()) {
    restore();
    return nullptr;
  }

  std::map<std::int64_t, float> scores;
  for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments}) {
    for (const DiarizerSegment& s : *list) {
      // Activity weighted by length: 50 frames at 0.8 and 20 frames at 0.6 give 40 + 12 = 52.
      scores[s.speakerIndex] += s.activity * static_cast<float>(s.endFrame - s.startFrame);
    }
  }
  std::optional<std::int64_t> candidate;
  // An unprotected slot beats a protected one whatever the scores; between equals in protection
  // the higher score wins, and a tie keeps the lower slot because the map is in slot order. With
  // slot 0 protected at 90, slot 1 free at 20 and slot 2 free at 35, the candidate moves from 0 to
  // 1 and then to 2.
  for (const auto& [slot, score] : scores) {
    if (!candidate) {
      candidate = slot;
      continue;
    }
    const bool candidateProtected = protectedSlots.count(*candidate) > 0;
    const bool slotProtected = protectedSlots.count(slot) > 0;
    if ((candidateProtected && !slotProtected) ||
        (candidateProtected == slotProtected && score > scores[*candidate])) {
      candidate = slot;
    }
  }

  // The candidate is protected only if every slot the sample activated is. A named enrolment is
  // then refused unless overwriting is allowed.
  const bool accepted =
      !name || overwritingAssignedSpeakerName || protectedSlots.count(*candidate) == 0;
  std::shared_ptr<DiarizerSpeaker> speaker;
  if (accepted) {
    // An enrolment without a name never takes a name away.
    std::optional<std::string> newName = name;
    if (!newName) {
      const auto speakers = timeline_->speakers();
      if (const auto found = speakers.find(*candidate); found != speakers.end()) {
        newName = found->second->name();
      }
    }
    speaker = timeline_->upsertSpeaker(newName, *candidate);
  }
  // Covers both a refused name and an upsert that gave no speaker.
  if (!speaker) {
    restore();
    return nullptr;
  }
  providerSnapshot.reset();
  timeline_->reset(true);
  // The session is not rolled back, so the model still lags by convDelay frames that belong to the
  // silence after the sample. Counting from 0 again makes the next pass treat them as warm-up and
  // keeps them off the emptied timeline.
  framesFedToModel_ = 0;
  return speaker;
}

}  // namespace drovan
