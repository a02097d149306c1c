#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Diarizer/Timeline/DiarizerTimeline.h"

namespace drovan {

// The common face of the frame-based streaming diarizers: feed audio, run the model on what
// is buffered, diarize a whole recording, enrol a known speaker, finalize, reset, release,
// and read speakers and segments from the shared timeline. What may run concurrently is each
// diarizer's own statement; the timeline itself is safe to read while a diarizer feeds it.
class Diarizer {
 public:
  // (amount processed so far, total amount, processing steps done).
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

  virtual ~Diarizer() = default;

  // The models are loaded and the diarizer can run.
  virtual bool isAvailable() const = 0;
  // Model frames handed to the timeline as finalized in the current stream.
  virtual std::int64_t numFramesProcessed() const = 0;
  // May be absent while no model is loaded.
  virtual std::optional<std::int64_t> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<std::int64_t> numSpeakers() const = 0;
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  // Appends audio (converted from the source rate when one is given); runs nothing.
  virtual void addAudio(std::span<const float> samples,
                        std::optional<double> sourceSampleRate = std::nullopt) = 0;
  // Runs every step the buffered audio allows; absent when nothing was produced.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  virtual std::optional<DiarizerTimelineUpdate> process(
      std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
  // Diarizes a whole recording from the start of a fresh stream and returns the timeline.
  // Absent keepingEnrolledSpeakers: the diarizer decides from its own state.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(
      std::span<const float> samples, std::optional<double> sourceSampleRate,
      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
      const ProgressCallback& progressCallback) = 0;
  virtual std::shared_ptr<DiarizerTimeline> processComplete(
      const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers,
      bool finalizeOnCompletion, const ProgressCallback& progressCallback) = 0;
  // A new stream with the models kept; the timeline loses its speakers.
  virtual void reset() = 0;
  // Releases the models and the stream state.
  virtual void cleanup() = 0;
  // Names the slot a known speaker's audio activates; nullptr when no slot could take the
  // name (a named slot only with overwritingAssignedSpeakerName).
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                         std::optional<double> sourceSampleRate,
                                                         const std::optional<std::string>& name,
                                                         bool overwritingAssignedSpeakerName) = 0;
  // Runs the rest of the buffered audio as the end of the stream and finalizes the timeline.
  virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace drovan
