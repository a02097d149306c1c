/*
 * Runs the diarization model chunk by chunk, either over a whole recording or over a live stream.
 * Both paths go through runChunk, which feeds the features and state_ to the model and lets
 * updater_ bring state_ up to date for the next chunk. Chunks therefore have to be run in time
 * order, and one object can serve only one recording or stream at a time. Streaming calls go
 * append, process, finish, and reset() before the next stream.
 */
#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "Shared/Audio/AudioMel.h"

namespace drovan {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mel context frames to encoder frames: left to the nearest (halves up), right rounded up.
std::int64_t leftEncoderFrames(std::int64_t mel) {
  constexpr std::int64_t sub = Nemotron3Config::subsamplingFactor;
  // 12 mel frames give 16 / 8 = 2 and 11 give 1; on the right, 9 already give 16 / 8 = 2.
  return (mel + sub / 2) / sub;
}
std::int64_t rightEncoderFrames(std::int64_t mel) {
  constexpr std::int64_t sub = Nemotron3Config::subsamplingFactor;
  return (mel + sub - 1) / sub;
}

}  // namespace

// The later members are built from the members config_ and models_, since the parameter models has
// been moved from. Members are initialised in declaration order, so those two have to be declared
// before updater_, state_ and frontend_.
Nemotron3Diarizer::Nemotron3Diarizer(const Nemotron3Config& config, Nemotron3Models models)
    : config_(config),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      logger_("Nemotron3Diarizer"),
      frontend_(config_) {}

Nemotron3ChunkResult Nemotron3Diarizer::runChunk(std::span<const float> features,
                                                 std::int64_t length, std::int64_t leftOffsetMel,
                                                 std::int64_t rightOffsetMel, Timings* timings) {
  const auto start = Clock::now();
  const auto output = config_.splitGraph ? models_.runSplit(features, length, state_, config_)
                                         : models_.run(features, length, state_, config_);
  const auto updateStart = Clock::now();
  auto result =
      updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                      output.highResPredictions, leftEncoderFrames(leftOffsetMel),
                      rightEncoderFrames(rightOffsetMel));
  if (timings) {
    // inference is the wall time of the whole model call; the next three are the model's own
    // figures for parts of it, so they must not be added on top.
    timings->inference += std::chrono::duration<double>(updateStart - start).count();
    timings->inputPrep += output.inputPrepSeconds;
    timings->predict += output.predictSeconds;
    timings->readback += output.readbackSeconds;
    timings->stateUpdate += secondsSince(updateStart);
  }
  return result;
}

// Computes the mel features of the whole recording at once, then walks the loader's chunks and
// joins their probabilities. A chunk whose core has no speech in the mask is filled with zeros
// without running the model, and state_ stays as it was.
Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(
    std::span<const float> samples, const std::optional<std::vector<bool>>& speechMask) {
  constexpr std::int64_t n = Nemotron3Config::numSpeakers;
  constexpr std::int64_t sub = Nemotron3Config::subsamplingFactor;
  constexpr std::int64_t u = Nemotron3Config::upsampleFactor;
  // Ends any stream in progress. state_ is not cleared again at the end, so reset() is needed
  // before streaming afterwards.
  reset();
  const auto start = Clock::now();
  PipelineProfile profile;

  AudioMelSpectrogram melSpectrogram(Nemotron3StreamingFrontend::melOptions(0.97f));
  const auto mel = melSpectrogram.computeFlatTransposed(samples, 0.0f);
  profile.melSeconds = secondsSince(start);

  std::vector<float> output;
  // One output frame per mel frame is expected, because upsampling by 8 cancels the subsampling by
  // 8.
  output.reserve(static_cast<std::size_t>(n * mel.melLength));
  Nemotron3FeatureLoader loader(config_, mel.mel, mel.melLength, mel.numFrames);
  const std::int64_t coreMel = sub * config_.chunkLen;
  const std::int64_t C = config_.chunkEncFrames();
  std::int64_t pos = 0;
  Timings timings;
  while (true) {
    const auto sliceStart = Clock::now();
    auto chunk = loader.next();
    if (!chunk) break;
    profile.chunkSliceSeconds += secondsSince(sliceStart);
    const std::int64_t end = std::min<std::int64_t>(mel.melLength, pos + coreMel);
    const std::int64_t lc = leftEncoderFrames(chunk->leftOffset);
    const std::int64_t rc = rightEncoderFrames(chunk->rightOffset);

    bool speech = true;
    if (speechMask) {
      // The mask is indexed by mel frame, and only the core from pos to end is looked at, not the
      // context. Frames beyond the end of the mask count as silent, so an empty mask skips every
      // chunk.
      const std::int64_t maskEnd = std::min<std::int64_t>(std::int64_t(speechMask->size()), end);
      speech = false;
      for (std::int64_t i = pos; i < maskEnd && !speech; ++i) speech = (*speechMask)[i];
    }
    if (!speech) {
      // As many frames as a processed chunk of the same geometry, so frames stay aligned.
      const std::int64_t v = std::max<std::int64_t>(
          0,
          std::min(std::max<std::int64_t>((chunk->length + sub - 1) / sub - lc, 0), C - lc - rc));
      output.insert(output.end(), static_cast<std::size_t>(v * u * n), 0.0f);
      ++profile.skippedChunks;
    } else {
      const auto result =
          runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset, &timings);
      const auto appendStart = Clock::now();
      output.insert(output.end(), result.probabilities.begin(), result.probabilities.end());
      profile.outputAppendSeconds += secondsSince(appendStart);
      ++profile.chunkCount;
    }
    // Moves on for skipped chunks too, which keeps the mask position in step with the loader.
    pos = end;
  }
  profile.inferenceSeconds = timings.inference;
  profile.inputPrepSeconds = timings.inputPrep;
  profile.predictSeconds = timings.predict;
  profile.readbackSeconds = timings.readback;
  profile.stateUpdateSeconds = timings.stateUpdate;
  profile.totalSeconds = secondsSince(start);
  lastProfile_ = profile;

  // Rounding up to encoder frames can overshoot the audio: 50 mel frames become 7 * 8 = 56 output
  // frames, and the surplus is cut here.
  const std::int64_t frameCount =
      std::min<std::int64_t>(std::int64_t(output.size()) / n, mel.numFrames);
  output.resize(static_cast<std::size_t>(frameCount * n));
  return {std::move(output), frameCount};
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
  if (streamFinished_) {
    throw Nemotron3Error::invalidState(
        "audio appended after finishStream(); call reset() to start a new stream");
  }
  frontend_.append(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() { return drain(false); }

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
  if (streamFinished_) return {};
  // Set before draining, so a second call returns nothing, even if the first one threw.
  streamFinished_ = true;
  return drain(true);
}

// Runs each chunk the frontend can deliver. flush is passed on to the frontend and also turns on
// the trimming below.
std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::drain(bool flush) {
  constexpr std::int64_t n = Nemotron3Config::numSpeakers;
  std::vector<Nemotron3ChunkResult> results;
  while (auto chunk = frontend_.nextChunk(flush)) {
    auto result =
        runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset, nullptr);
    // At the end of a stream the last chunk's frames beyond the audio are cut away.
    const std::int64_t available = frontend_.melFramesComputed - streamedFrameCount_;
    // With 100 mel frames computed and 72 already returned, 28 are left, so a result of 72 frames
    // is cut to 28. A result cut to 0 frames is still returned.
    if (flush && available < result.frameCount) {
      const std::int64_t kept = std::max<std::int64_t>(available, 0);
      result.probabilities.resize(static_cast<std::size_t>(kept * n));
      result.frameCount = kept;
    }
    streamedFrameCount_ += result.frameCount;
    result.numSpeakers = n;
    results.push_back(std::move(result));
  }
  return results;
}

// Runs a chunk of ready-made features on the same state_, bypassing the frontend.
// streamedFrameCount_ does not advance, so mixing this with appended audio would upset the
// trimming at the end of the stream.
Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures,
                                             std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel,
                                             std::int64_t rightOffsetMel) {
  return runChunk(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel, nullptr);
}

// Makes the object ready for a new stream; lastProfile_ is kept.
void Nemotron3Diarizer::reset() {
  state_ = Nemotron3StreamingState(config_);
  frontend_.reset();
  streamFinished_ = false;
  streamedFrameCount_ = 0;
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities,
                                                          std::int64_t frameCount,
                                                          std::int64_t numSpeakers, float threshold,
                                                          float frameSeconds,
                                                          float minDurationSeconds) {
  std::vector<Nemotron3Segment> out;
  if (numSpeakers < 1 || frameCount < 1) return out;
  // Frames the buffer does not hold count as inactive, so a frameCount that is too large reads
  // nothing out of bounds.
  const std::int64_t held = std::int64_t(probabilities.size()) / numSpeakers;
  for (std::int64_t k = 0; k < numSpeakers; ++k) {
    std::int64_t runStart = -1;
    // Goes one step past the last frame, where active is false, so that a run reaching the end is
    // closed too. Frames 3 to 7 close at f = 8 and give 0.03 to 0.08 s at 0.01 s per frame.
    for (std::int64_t f = 0; f <= frameCount; ++f) {
      const bool active = f < frameCount && f < held &&
                          threshold < probabilities[static_cast<std::size_t>(f * numSpeakers + k)];
      if (active) {
        if (runStart < 0) runStart = f;
        continue;
      }
      if (runStart < 0) continue;
      if (minDurationSeconds <= frameSeconds * float(f - runStart)) {
        out.push_back({k, frameSeconds * float(runStart), frameSeconds * float(f)});
      }
      runStart = -1;
    }
  }
  // Segments were collected speaker by speaker; the stable sort keeps the lower speaker first when
  // start times are equal.
  std::stable_sort(out.begin(), out.end(),
                   [](const Nemotron3Segment& a, const Nemotron3Segment& b) {
                     return a.startSeconds < b.startSeconds;
                   });
  return out;
}

}  // namespace drovan
