// Speaker enrolment of SortformerDiarizer: a known person's recording runs through the
// streaming path, so its frames stay in the speaker cache and FIFO and the model keeps the
// voice in the same slot later; the timeline keeps the named speaker but none of the
// recording's frames or segments.
#include <cstdio>
#include <map>
#include <set>

#include "Diarizer/Sortformer/SortformerDiarizer.h"
#include "Diarizer/Sortformer/SortformerError.h"

namespace drovan {
namespace {

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(
    std::span<const float> samples, std::optional<double> sourceSampleRate,
    const std::optional<std::string>& name, bool overwritingAssignedSpeakerName) {
  const std::string label = name ? "named '" + *name + "'" : "(no name)";
  if (samples.empty()) {
    logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
    return nullptr;
  }
  const std::vector<float> audio = resampleIfNeeded(samples, sourceSampleRate);
  const auto sampleCount = static_cast<std::int64_t>(audio.size());

  std::lock_guard<std::mutex> guard(lock_);
  if (!models_) throw SortformerError::notInitialized();
  if (timeline_->hasSegments()) {
    logger_.warning(
        "Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  timeline_->reset(true);
  std::set<std::int64_t> kept;
  for (const auto& entry : timeline_->speakers()) kept.insert(entry.first);
  const auto keepKnown = [this, &kept]() {
    timeline_->resetKeepingSpeakersWhere(
        [&kept](const DiarizerSpeaker& s) { return kept.count(s.index()) > 0; });
  };

  // The streaming state stays: enrolment primes it on purpose.
  resetAudioState();
  diarizerChunkIndex_ = 0;
  realSamplesReceived_ = sampleCount;
  audioBuffer_.insert(audioBuffer_.end(), audio.begin(), audio.end());
  flushAudioInput();
  // Whatever happens from here on, the audio state is the start of a fresh stream again.
  struct RestoreAudio {
    SortformerDiarizer& diarizer;
    ~RestoreAudio() {
      diarizer.resetAudioState();
      diarizer.diarizerChunkIndex_ = 0;
      diarizer.numFramesProcessed_ = 0;
    }
  } restore{*this};

  // Active frames per slot over the chunks that have their full right context.
  std::map<std::int64_t, std::int64_t> activeFrames;
  std::optional<DiarizerTimelineUpdate> last;
  while (auto update = processStep()) {
    for (const auto& segment : update->finalizedSegments) {
      activeFrames[segment.speakerIndex] += segment.endFrame - segment.startFrame;
    }
    last = std::move(update);
  }
  if (!last) {
    const float seconds =
        config_.frameDurationSeconds() * float(config_.chunkLen + config_.chunkRightContext);
    logger_.warning("Failed to enroll speaker " + label +
                    ": not enough audio was provided. Please provide at least " +
                    formatted("%.2f", seconds) + " seconds of speech.");
    return nullptr;
  }
  for (const auto& segment : last->tentativeSegments) {
    activeFrames[segment.speakerIndex] += segment.endFrame - segment.startFrame;
  }

  std::optional<std::int64_t> winner;
  for (const auto& [slot, frames] : activeFrames) {
    if (!winner || frames > activeFrames[*winner]) winner = slot;
  }
  if (!winner || activeFrames[*winner] < 1) {
    logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
    keepKnown();
    return nullptr;
  }

  const auto speakers = timeline_->speakers();
  const auto occupant = speakers.find(*winner);
  if (occupant != speakers.end()) {
    if (const auto oldName = occupant->second->name()) {
      if (!overwritingAssignedSpeakerName) {
        logger_.warning("Failed to enroll speaker " + label +
                        ": diarizer matched existing speaker '" + *oldName + "' at index " +
                        std::to_string(*winner) + " and overwritingAssignedSpeakerName=false");
        keepKnown();
        return nullptr;
      }
      logger_.warning("Newly-enrolled speaker " + label + " will overwrite the old one named " +
                      *oldName + " at index " + std::to_string(*winner));
    }
  }
  auto speaker = timeline_->upsertSpeaker(name, *winner);
  if (speaker) kept.insert(*winner);
  keepKnown();
  logger_.info("Enrolled speaker " + label + " with " + std::to_string(sampleCount) + " samples (" +
               formatted("%.1f", float(sampleCount) / float(config_.sampleRate)) +
               "s), spkcache=" + std::to_string(state_.spkcacheLength) +
               ", fifo=" + std::to_string(state_.fifoLength));
  return speaker;
}

}  // namespace drovan
