/*
 * Gives each transcribed word a speaker index by running a diarizer alongside the recognizer. The
 * diarizer works in a task while the caller's thread transcribes; speakerGrid then averages its
 * probabilities down to encoder frames, and chooseSpeakers looks up each word's start in that
 * grid. The diarizer is a replaceable runner, and reusingLoadedDiarizer builds one that keeps its
 * loaded models between calls.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteManager.h"
#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Diarizer.h"
#include "Diarizer/Nemotron3/Nemotron3Models.h"
#include "dispatch/Task.h"

namespace drovan {
namespace {

using Config = NemotronTranscribeLiteConfig;
using Clock = std::chrono::steady_clock;
// Row width of both flat tables: the value of speaker s in row r is at r * kSpeakers + s.
constexpr std::int64_t kSpeakers = NemotronTranscribeLiteManager::speakerCount;
// Diarizer frames (10 ms) per encoder frame (80 ms).
constexpr std::int64_t kPool = 8;

}  // namespace

// Loads the models once and returns a closure that owns them; each call of it builds a new
// Nemotron3Diarizer over the same models.
NemotronTranscribeLiteManager::LoadedDiarizer NemotronTranscribeLiteManager::loadNemotron3Diarizer(
    coreml::MLComputeUnits computeUnits) {
  const Nemotron3Config config = Nemotron3Config::offline();
  auto models = Nemotron3Models::loadFromHuggingFace(config, std::nullopt, computeUnits);
  return [config, models = std::move(models)](std::span<const float> audio) {
    auto complete = Nemotron3Diarizer(config, models).processComplete(audio);
    return SpeakerProbabilities{std::move(complete.probabilities), complete.frameCount};
  };
}

// Loads the models for this one call and lets them go afterwards; transcribeWithSpeakers falls
// back to it when no runner is set.
NemotronTranscribeLiteManager::SpeakerProbabilities
NemotronTranscribeLiteManager::runNemotron3Diarizer(std::span<const float> audio,
                                                    coreml::MLComputeUnits computeUnits) {
  return loadNemotron3Diarizer(computeUnits)(audio);
}

NemotronTranscribeLiteManager::DiarizerRunner NemotronTranscribeLiteManager::reusingLoadedDiarizer(
    DiarizerLoader load) {
  // Loading the diarizer's models takes longer than running them on a short recording, so
  // they are kept between calls.
  struct Kept {
    std::mutex mutex;
    std::optional<coreml::MLComputeUnits> units;
    LoadedDiarizer diarizer;
  };
  // Held through a shared pointer so that copies of the returned runner use one cache;
  // transcribeWithSpeakers copies its runner on each call.
  auto kept = std::make_shared<Kept>();
  return
      [kept, load = std::move(load)](std::span<const float> audio, coreml::MLComputeUnits units) {
        LoadedDiarizer diarizer;
        {
          // Held during the load as well, so simultaneous first callers wait for one load instead
          // of each starting their own.
          std::lock_guard lock(kept->mutex);
          if (!kept->diarizer || kept->units != units) {
            // Dropping the old diarizer first lets its models go before the new ones load. If the
            // load throws, the empty slot makes the next call load again.
            kept->diarizer = nullptr;
            kept->diarizer = load(units);
            kept->units = units;
          }
          // The copy lets the run happen outside the lock and keeps the models alive if another
          // call switches compute units meanwhile.
          diarizer = kept->diarizer;
        }
        return diarizer(audio);
      };
}

std::vector<float> NemotronTranscribeLiteManager::speakerGrid(
    const SpeakerProbabilities& probabilities, std::int64_t rows) {
  std::vector<float> grid(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0) * kSpeakers),
                          0.0f);
  // A diarizer that claims more frames than it delivered is read only as far as it goes.
  const std::int64_t frames = std::clamp<std::int64_t>(
      probabilities.frameCount, 0,
      static_cast<std::int64_t>(probabilities.probabilities.size()) / kSpeakers);
  // Rounds up, so a partial last group keeps its own row: 20 frames give 3 rows, the last one the
  // mean of frames 16 to 19.
  const std::int64_t pooled = (frames + kPool - 1) / kPool;
  for (std::int64_t r = 0; r < std::min(pooled, rows); ++r) {
    const std::int64_t from = r * kPool, to = std::min(frames, from + kPool);
    for (std::int64_t s = 0; s < kSpeakers; ++s) {
      float sum = 0;
      for (std::int64_t f = from; f < to; ++f)
        sum += probabilities.probabilities[f * kSpeakers + s];
      grid[r * kSpeakers + s] = sum / static_cast<float>(to - from);
    }
  }
  // Rows past the diarizer's end repeat its last pooled row; if it delivered no frames, they stay
  // zero.
  for (std::int64_t r = pooled; r < rows && pooled > 0; ++r) {
    std::copy_n(grid.begin() + (pooled - 1) * kSpeakers, kSpeakers, grid.begin() + r * kSpeakers);
  }
  for (std::int64_t s = 0; s < kSpeakers; ++s) {
    std::int64_t active = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      if (grid[r * kSpeakers + s] > Config::speakerActivityThreshold) ++active;
    }
    // A speaker above the threshold in too few rows, counted over the whole recording and
    // including repeated rows, loses the entire column.
    if (active < Config::minSpeakerFrames) {
      for (std::int64_t r = 0; r < rows; ++r) grid[r * kSpeakers + s] = 0.0f;
    }
  }
  return grid;
}

// Returns one index per word. A word with no active speaker within reach takes the previous
// word's, starting from 0; with an empty grid, all words get 0.
std::vector<int> NemotronTranscribeLiteManager::chooseSpeakers(
    const std::vector<NemotronTranscribeLiteWord>& words, std::span<const float> grid,
    std::int64_t rows) {
  rows = std::min<std::int64_t>(rows, static_cast<std::int64_t>(grid.size()) / kSpeakers);
  auto candidate = [&](std::int64_t row) -> int {
    int best = -1;
    for (std::int64_t s = 0; s < kSpeakers; ++s) {
      const float value = grid[row * kSpeakers + s];
      // The strict comparison gives a tie to the lower speaker index.
      if (value > Config::speakerActivityThreshold &&
          (best < 0 || value > grid[row * kSpeakers + best])) {
        best = static_cast<int>(s);
      }
    }
    return best;
  };
  std::vector<int> speakers;
  speakers.reserve(words.size());
  int previous = 0;
  for (const auto& word : words) {
    int speaker = 0;
    if (rows > 0) {
      speaker = previous;
      const double position = word.start / Config::encoderFrameSeconds;
      // The position is limited while still a double, because casting an out-of-range value to an
      // integer is undefined; NaN, infinite and negative starts land on row 0.
      const std::int64_t f =
          std::isfinite(position) && position > 0
              ? static_cast<std::int64_t>(std::min(position, static_cast<double>(rows)))
              : 0;
      const std::int64_t m = std::min(rows - 1, f);
      // Searches outward from the word's row in the order m, m-1, m+1, m-2, m+2, so the earlier
      // row wins at equal distance.
      for (std::int64_t k = 0; k <= Config::speakerSearchFrames; ++k) {
        int found = -1;
        if (m - k >= 0) found = candidate(m - k);
        if (found < 0 && k > 0 && m + k < rows) found = candidate(m + k);
        if (found >= 0) {
          speaker = found;
          break;
        }
      }
    }
    speakers.push_back(speaker);
    previous = speaker;
  }
  return speakers;
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeWithSpeakers(
    std::span<const float> audio, coreml::MLComputeUnits diarizerComputeUnits) {
  std::lock_guard lock(mutex_);
  const auto t0 = Clock::now();
  struct Diarized {
    SpeakerProbabilities probabilities;
    double seconds = 0;
  };
  const DiarizerRunner runner =
      diarizer_ ? diarizer_ : DiarizerRunner(&NemotronTranscribeLiteManager::runNemotron3Diarizer);
  // The task captures a view of the samples, not a copy, so both ways out of this method must wait
  // for it before the caller may free the audio.
  auto task = dispatch::TaskHandle<Diarized>::run(
      [runner, audio, diarizerComputeUnits] {
        const auto start = Clock::now();
        Diarized d;
        d.probabilities = runner(audio, diarizerComputeUnits);
        d.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return d;
      },
      dispatch::Task::currentToken().child());
  NemotronTranscribeLiteResult result;
  try {
    result = transcribe(audio);
  } catch (...) {
    // Cancelling isn't enough, since the task may still be reading the audio. Its own error is
    // swallowed so that the caller sees the transcription error.
    task.cancel();
    try {
      task.value();
    } catch (...) {
    }
    throw;
  }
  const Diarized diarized = task.value();
  // Counts whole hops, then rounds up to full stacks, so an incomplete last stack still has a row.
  const std::int64_t rows =
      (static_cast<std::int64_t>(audio.size()) / Config::hopLength + Config::stack - 1) /
      Config::stack;
  const auto grid = speakerGrid(diarized.probabilities, rows);
  const auto speakers = chooseSpeakers(result.words, grid, rows);
  for (std::size_t i = 0; i < result.words.size(); ++i) result.words[i].speaker = speakers[i];
  result.timings.diarizerSeconds = diarized.seconds;
  // Replaces the total with the time since t0, which spans both jobs. They overlap, so the
  // separate stage times can add up to more than this.
  result.timings.totalSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return result;
}

}  // namespace drovan
