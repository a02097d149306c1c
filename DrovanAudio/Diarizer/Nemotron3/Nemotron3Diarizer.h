#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "Diarizer/Nemotron3/Nemotron3StateUpdater.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// One speaker's run of active frames, in seconds (end exclusive).
struct Nemotron3Segment {
  std::int64_t speakerIndex = 0;
  float startSeconds = 0;
  float endSeconds = 0;
  bool operator==(const Nemotron3Segment&) const = default;
};

// Who speaks when, by the Nemotron 3 model: one probability per speaker slot (8) for every
// 10 ms of 16 kHz mono audio. Either a whole recording at once (processComplete: the mel
// spectrogram computed once, the model skipped for chunks a speech mask marks silent), or a
// stream (appendAudio, processBufferedAudio as chunks complete, one finishStream), whose
// results concatenate to the same frames. It builds its own results and segments.
//
// Not synchronised: one caller at a time, readable properties included. Two diarizers made
// from the same models may run on different threads: the models' shared buffers make their
// inferences take turns. Errors of the model runs propagate (Nemotron3Error, Core ML);
// appendAudio after finishStream() without reset() is Nemotron3Error::invalidState.
class Nemotron3Diarizer {
 public:
  struct PipelineProfile {
    double melSeconds = 0;
    double chunkSliceSeconds = 0;
    double inferenceSeconds = 0;
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
    double stateUpdateSeconds = 0;
    double outputAppendSeconds = 0;
    double totalSeconds = 0;
    std::int64_t chunkCount = 0;
    std::int64_t skippedChunks = 0;
  };
  struct CompleteResult {
    std::vector<float> probabilities;  // frameCount × numSpeakers, frame-major
    std::int64_t frameCount = 0;
  };

  Nemotron3Diarizer(const Nemotron3Config& config, Nemotron3Models models);

  // A whole recording from a fresh state. `speechMask` holds one entry per 10 ms frame (true
  // = speech); chunks whose core has no speech are not run and give zeros, and entries past
  // the mask's end count as silence.
  CompleteResult processComplete(std::span<const float> samples,
                                 const std::optional<std::vector<bool>>& speechMask = std::nullopt);

  void appendAudio(std::span<const float> samples);
  // Every chunk whose core and right context have arrived, in order.
  std::vector<Nemotron3ChunkResult> processBufferedAudio();
  // The first call runs what is left, with whatever context exists; later calls return
  // nothing until reset().
  std::vector<Nemotron3ChunkResult> finishStream();
  // One chunk cut by the caller (laid out like Nemotron3FeatureLoader's), against the
  // current state; the stream's counters are not touched.
  Nemotron3ChunkResult step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                            std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);
  void reset();

  // Runs of frames whose probability is above `threshold` (strictly; NaN is inactive) lasting
  // at least minDurationSeconds, sorted by start (stable: equal starts keep speaker order).
  // Frames past the end of `probabilities` count as inactive.
  static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities,
                                                std::int64_t frameCount, std::int64_t numSpeakers,
                                                float threshold, float frameSeconds,
                                                float minDurationSeconds);

  const Nemotron3Config& config() const noexcept { return config_; }
  std::int64_t streamedFrameCount() const noexcept { return streamedFrameCount_; }
  const PipelineProfile& lastProfile() const noexcept { return lastProfile_; }
  const Nemotron3StreamingState& state() const noexcept { return state_; }

 private:
  struct Timings {
    double inference = 0, inputPrep = 0, predict = 0, readback = 0, stateUpdate = 0;
  };
  Nemotron3ChunkResult runChunk(std::span<const float> features, std::int64_t length,
                                std::int64_t leftOffsetMel, std::int64_t rightOffsetMel,
                                Timings* timings);
  std::vector<Nemotron3ChunkResult> drain(bool flush);

  Nemotron3Config config_;
  Nemotron3Models models_;
  Nemotron3StateUpdater updater_;
  Nemotron3StreamingState state_;
  AppLogger logger_;
  Nemotron3StreamingFrontend frontend_;
  bool streamFinished_ = false;
  std::int64_t streamedFrameCount_ = 0;
  PipelineProfile lastProfile_;
};

}  // namespace drovan
