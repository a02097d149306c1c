/*
 * Diarizes a whole recording by running the model over overlapping windows and stitching their
 * speaker activities into one timeline. Models must be loaded through one of the initialize
 * methods before processComplete is called, which otherwise throws. Since each window may number
 * its speakers differently, bestSpeakerPermutation compares the shared frames and maps the new
 * window's speakers onto the columns already written. One mutex guards the models and is held for
 * the whole stitching run.
 */
#include "Diarizer/Sortformer/OfflineSortformerDiarizer.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Shared/Audio/AudioConverter.h"

namespace drovan {
namespace {

using Guard = std::lock_guard<std::mutex>;

DiarizerTimelineConfig defaultTimelineConfig(const OfflineSortformerConfig& config) {
  return DiarizerTimelineConfig::defaultConfig(config.numSpeakers, config.frameDurationSeconds());
}

}  // namespace

OfflineSortformerDiarizer::OfflineSortformerDiarizer(
    const OfflineSortformerConfig& config,
    const std::optional<DiarizerTimelineConfig>& timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfig.value_or(defaultTimelineConfig(config))) {}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           coreml::MLComputeUnits computeUnits) {
  // Loading happens before the lock is taken, so other callers are not held up by it. If it
  // throws, the models already in place stay.
  auto models = OfflineSortformerModels::load(config_, modelPath, computeUnits);
  Guard g(lock_);
  models_ = std::move(models);
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  auto models = OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits,
                                                             progressHandler);
  Guard g(lock_);
  models_ = std::move(models);
}

void OfflineSortformerDiarizer::initialize(const OfflineSortformerModels& models) {
  Guard g(lock_);
  models_ = models;
}

bool OfflineSortformerDiarizer::isAvailable() const {
  Guard g(lock_);
  return models_.has_value();
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    const std::filesystem::path& audioFile) {
  // The file is read and converted without the lock, and the other overload takes it. Locking here
  // as well would lock the same non-recursive mutex twice on one thread. No source rate is passed
  // on, because the samples already have the configured one.
  const auto samples =
      AudioConverter::withSampleRate(double(config_.sampleRate)).resampleAudioFile(audioFile);
  return processComplete(samples, std::nullopt);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Held until the timeline is built, so a second run, isAvailable and the swap of models all wait
  // for this one.
  Guard g(lock_);
  if (!models_) throw SortformerError::notInitialized();
  std::vector<float> converted;
  if (sourceSampleRate && *sourceSampleRate != double(config_.sampleRate)) {
    converted = AudioConverter::withSampleRate(double(config_.sampleRate))
                    .resample(samples, *sourceSampleRate);
    // The span now points into converted, which is declared outside this block so that it lives
    // until the end of the run.
    samples = converted;
  }
  if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);
  constexpr auto padding = AudioMelSpectrogram::PaddingMode::center;
  const std::int64_t melFrames = melSpectrogram_.naturalFrameCount(samples.size(), padding);
  if (melFrames < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

  // Geometry, in model frames unless named mel.
  const std::int64_t window = config_.windowOutputFrames;
  const std::int64_t sub = config_.subsamplingFactor;
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t bands = config_.melFeatures;
  const std::int64_t windowMel = window * sub;
  // The cap keeps the step at one model frame or more, without which the loop would never advance.
  // The default overlap of 100 gives a step of 284 model frames, or 2272 mel frames.
  const std::int64_t overlap = std::min(window - 1, config_.overlapOutputFrames);
  const std::int64_t sharedFrames = std::max<std::int64_t>(overlap, 0);
  const std::int64_t stepMel = (window - sharedFrames) * sub;
  // Rounded up so that a partial group of mel frames still gets a model frame: 3073 mel frames
  // make 385.
  const std::int64_t totalFrames = (melFrames + sub - 1) / sub;
  std::vector<float> predictions(static_cast<std::size_t>(totalFrames * n), 0.0f);
  // Kept apart from the predictions because 0 is a valid activity and cannot mark a frame as
  // unwritten.
  std::vector<bool> filled(static_cast<std::size_t>(totalFrames), false);

  // The mel frames of the current window only: a window's frames are computed from the whole
  // recording's samples, so each value is the one a spectrogram of the whole file would hold,
  // and the frames a window shares with the one before are moved forward, not recomputed.
  std::vector<float> windowFrames(static_cast<std::size_t>(windowMel * bands));
  std::int64_t heldStart = 0, heldCount = 0;  // mel frames in windowFrames

  std::int64_t start = 0;
  std::int64_t windows = 0;
  while (true) {
    const std::int64_t remaining = melFrames - start;
    const std::int64_t valid = std::min(remaining, windowMel);
    // With the default overlap, the second window starts at 2272 while frames 0 to 3071 are held,
    // so up to 800 are kept. The first window keeps none.
    const std::int64_t kept = std::clamp<std::int64_t>(heldStart + heldCount - start, 0, valid);
    if (kept > 0 && start > heldStart) {
      std::copy_n(windowFrames.begin() + (start - heldStart) * bands, kept * bands,
                  windowFrames.begin());
    }
    const auto fresh = melSpectrogram_.computeFlatTransposedFrames(samples, 0.0f, padding,
                                                                   start + kept, valid - kept);
    std::copy(fresh.mel.begin(), fresh.mel.end(), windowFrames.begin() + kept * bands);
    heldStart = start;
    heldCount = valid;
    // Only the valid part is passed on; after a short last window, the rest of the buffer still
    // holds older frames.
    const std::span<const float> windowMelFrames(windowFrames.data(),
                                                 static_cast<std::size_t>(valid * bands));
    const std::vector<float> out = models_->runOffline(windowMelFrames, valid);
    // A last window of 20 mel frames yields 3 model frames.
    const std::int64_t validOut = std::min((valid + sub - 1) / sub, window);
    if (static_cast<std::int64_t>(out.size()) < validOut * n) {
      throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(out.size()) +
                                             " values, fewer than the " +
                                             std::to_string(validOut * n) + " of the window's " +
                                             std::to_string(validOut) + " frames");
    }
    // The division is exact, because start moves in multiples of the subsampling factor.
    const std::int64_t firstFrame = start / sub;

    // slots[j] is the output column for this window's speaker j; it stays the identity for the
    // first window or without overlap.
    std::vector<std::int64_t> slots(static_cast<std::size_t>(n));
    std::iota(slots.begin(), slots.end(), 0);
    if (windows > 0 && overlap > 0 && totalFrames - firstFrame >= 0) {
      // Only frames that both sides have are compared. This has to happen before the merge below,
      // while those predictions still come from earlier windows alone.
      const std::int64_t k = std::min({totalFrames - firstFrame, validOut, sharedFrames});
      if (k >= 1) {
        slots = bestSpeakerPermutation(
            std::span<const float>(predictions)
                .subspan(static_cast<std::size_t>(firstFrame * n), static_cast<std::size_t>(k * n)),
            std::span<const float>(out).first(static_cast<std::size_t>(k * n)), k, n);
      }
    }
    for (std::int64_t i = 0; i < validOut && firstFrame + i < totalFrames; ++i) {
      const std::int64_t frame = firstFrame + i;
      float* target = predictions.data() + frame * n;
      const float* source = out.data() + i * n;
      if (filled[static_cast<std::size_t>(frame)]) {
        for (std::int64_t j = 0; j < n; ++j) {
          float& value = target[slots[static_cast<std::size_t>(j)]];
          // Activities of 0.8 and 0.6 become 0.7. When the overlap exceeds half a window, a frame
          // can be merged more than once, and the latest window then weighs most.
          value = (value + source[j]) * 0.5f;
        }
      } else {
        for (std::int64_t j = 0; j < n; ++j) target[slots[static_cast<std::size_t>(j)]] = source[j];
        filled[static_cast<std::size_t>(frame)] = true;
      }
    }
    ++windows;
    // A window that could not be filled has reached the end of the recording. The check after the
    // step covers a start that lands on or past the end.
    if (remaining < windowMel) break;
    start += stepMel;
    if (start >= melFrames) break;
  }
  logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " +
               std::to_string(totalFrames) + " frames");
  return std::make_shared<DiarizerTimeline>(predictions, std::span<const float>(), timelineConfig_,
                                            true);
}

std::vector<std::int64_t> OfflineSortformerDiarizer::bestSpeakerPermutation(
    std::span<const float> previous, std::span<const float> current, std::int64_t frameCount,
    std::int64_t numSpeakers) {
  const std::int64_t n = numSpeakers;
  std::vector<std::int64_t> identity(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  std::iota(identity.begin(), identity.end(), 0);
  // Input too short for the claimed frames falls back to the identity, so the loops below stay
  // within both spans.
  if (frameCount <= 0 || n <= 0 || static_cast<std::int64_t>(previous.size()) < frameCount * n ||
      static_cast<std::int64_t>(current.size()) < frameCount * n) {
    return identity;
  }
  // Co-activity of previous slot i with current slot j over the overlap.
  std::vector<float> coactivity(static_cast<std::size_t>(n * n), 0.0f);
  for (std::int64_t d = 0; d < frameCount; ++d) {
    for (std::int64_t i = 0; i < n; ++i) {
      const float p = previous[static_cast<std::size_t>(d * n + i)];
      if (p == 0) continue;
      for (std::int64_t j = 0; j < n; ++j) {
        coactivity[static_cast<std::size_t>(i * n + j)] +=
            p * current[static_cast<std::size_t>(d * n + j)];
      }
    }
  }
  // Every permutation, in the order of a swap walk that visits the identity first; the
  // earliest maximum wins.
  std::vector<std::int64_t> order = identity;
  std::vector<std::int64_t> best = identity;
  // The lowest finite float, so any ordinary score replaces it. NaN scores never win, and if all
  // are NaN the identity stands.
  float bestScore = -3.4028235e38f;
  std::function<void(std::int64_t)> walk = [&](std::int64_t position) {
    if (position == n) {
      float score = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        // order[i] is the current speaker tried for previous slot i. Four speakers mean 24 orders;
        // the number grows factorially with more.
        score += coactivity[static_cast<std::size_t>(i * n + order[static_cast<std::size_t>(i)])];
      }
      if (score > bestScore) {
        bestScore = score;
        best = order;
      }
      return;
    }
    walk(position + 1);
    for (std::int64_t m = 1; m < n - position; ++m) {
      std::swap(order[static_cast<std::size_t>(position)],
                order[static_cast<std::size_t>(position + m)]);
      walk(position + 1);
      // Undoing the swap restores the order, so each m starts from the same arrangement.
      std::swap(order[static_cast<std::size_t>(position)],
                order[static_cast<std::size_t>(position + m)]);
    }
  };
  walk(0);
  std::vector<std::int64_t> inverse(static_cast<std::size_t>(n));
  // The search maps previous slots to current speakers, but the caller looks up by current
  // speaker, so the mapping is turned round: best {1, 2, 0} becomes {2, 0, 1}.
  for (std::int64_t i = 0; i < n; ++i) inverse[static_cast<std::size_t>(best[i])] = i;
  return inverse;
}

}  // namespace drovan
