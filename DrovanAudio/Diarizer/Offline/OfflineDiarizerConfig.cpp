/*
 * Derives sample counts from the offline diarizer's settings, makes copies with other speaker
 * counts, checks the ranges and renders everything as one log line. Settings can be changed freely
 * until validate() is called; it reports the first broken rule as an exception. The sample counts
 * rely on that check, since they convert floating-point products to integers without testing them.
 */
#include "Diarizer/Offline/OfflineDiarizerConfig.h"

#include <cmath>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Shared/Config/ConfigField.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

std::string text(double v) { return foundation::doubleDescription(v); }
// A separate overload keeps a float from being widened before formatting; as a double, 0.1f is
// 0.10000000149011612.
std::string text(float v) { return foundation::floatDescription(v); }

OfflineDiarizationError invalid(const std::string& message) {
  return OfflineDiarizationError::invalidConfiguration(message);
}

}  // namespace

// The defaults give 10.0 × 16000 = 160000 samples. Converting a double outside the 64-bit range is
// undefined in C++, which is why the configuration has to validate first.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  return static_cast<std::int64_t>(segmentation.windowDurationSeconds *
                                   static_cast<double>(segmentation.sampleRate));
}

// With the defaults, 160000 × 0.2 gives a step of 32000 samples. The lower bound of 1 matters for
// tiny ratios, because callers divide by the step.
std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const auto step =
      static_cast<std::int64_t>(static_cast<double>(samplesPerWindow()) * segmentation.stepRatio);
  return step < 1 ? 1 : step;
}

// An exact count replaces any range, so both bounds are cleared in the copy. The number itself is
// not checked here, and this configuration stays unchanged.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

// The counterpart for a range clears the exact count. Passing two empty values removes all
// speaker-count constraints.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int> min,
                                                          std::optional<int> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

// The conditions are written as negated requirements because a comparison with NaN is false: !(x >
// 0) rejects NaN, while x <= 0 would let it through. Keep that form when adding a rule. The order
// decides which error a caller sees when several settings are wrong.
void OfflineDiarizerConfig::validate() const {
  const auto& s = segmentation;
  const auto& c = clustering;
  if (!(c.threshold > 0 && c.threshold <= 2)) {
    throw invalid("clustering.threshold must be within (0, 2], got " + text(c.threshold));
  }
  if (!(c.warmStartFa > 0 && c.warmStartFb > 0)) {
    throw invalid("clustering warm-start Fa/Fb must be positive (Fa=" + text(c.warmStartFa) +
                  ", Fb=" + text(c.warmStartFb) + ")");
  }
  if (!(s.windowDurationSeconds > 0)) {
    throw invalid("segmentation.windowDurationSeconds must be positive, got " +
                  text(s.windowDurationSeconds));
  }
  if (!(s.sampleRate >= 1)) throw invalid("sampleRate must be positive");
  // The window in samples must be a usable count before anything is rounded.
  const double windowSamples = s.windowDurationSeconds * static_cast<double>(s.sampleRate);
  // The limit lies just below 2^63, about 9.223e18, so a product that passes fits into
  // std::int64_t.
  if (!std::isfinite(windowSamples) || windowSamples >= 9.2e18) {
    throw invalid("segmentation window of " + text(s.windowDurationSeconds) + " s at " +
                  std::to_string(s.sampleRate) + " Hz is too long");
  }
  if (!(s.stepRatio > 0 && s.stepRatio <= 1)) {
    throw invalid("segmentation.stepRatio must be within (0, 1], got " + text(s.stepRatio));
  }
  // Batch sizes are reported as invalidBatchSize, not invalidConfiguration, so callers that branch
  // on the case must handle both.
  if (!(s.batchSize >= 1 && s.batchSize <= 32)) {
    throw OfflineDiarizationError::invalidBatchSize(
        "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), "
        "got " +
        std::to_string(s.batchSize));
  }
  if (!(embedding.batchSize >= 1)) {
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
  }
  if (!(embedding.batchSize <= 32)) {
    throw OfflineDiarizationError::invalidBatchSize(
        "embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  if (!(vbx.maxIterations >= 1)) {
    throw invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  }
  if (!(vbx.convergenceTolerance > 0)) throw invalid("convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0)) {
    throw invalid("embedding.minSegmentDuration must be >= 0");
  }
  if (!(postProcessing.minGapDurationSeconds >= 0)) throw invalid("minGapDuration must be >= 0");
  if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
    throw invalid("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                  text(zeroVoteReembed.minDurationSeconds));
  }
  if (!(s.minDurationOn >= 0)) throw invalid("segmentation.minDurationOn must be >= 0");
  if (!(s.minDurationOff >= 0)) throw invalid("segmentation.minDurationOff must be >= 0");
  if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1)) {
    throw invalid("speechOnsetThreshold must be within [0, 1], got " +
                  text(s.speechOnsetThreshold));
  }
  // The onset threshold is the upper bound and has already been checked. With an onset of 0.5, an
  // offset of 0.5 passes and 0.6 fails.
  if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold)) {
    throw invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                  text(s.speechOffsetThreshold));
  }
}

// Fields are listed by hand, so a new setting appears in the log only once it is added here.
// Nothing is validated, which lets a rejected configuration be printed too.
std::string OfflineDiarizerConfig::description() const {
  using configfield::flag;
  using configfield::number;
  // Tests whether a value is present, not whether it is nonzero: a speaker count set to 0 is
  // printed as a number and not as "none".
  const auto optional = [](const auto& value) {
    return value ? number(static_cast<double>(*value)) : std::string("none");
  };
  const auto& s = segmentation;
  const auto& c = clustering;
  return "segmentation.windowDurationSeconds=" + number(s.windowDurationSeconds) +
         " segmentation.sampleRate=" + std::to_string(s.sampleRate) +
         " segmentation.minDurationOn=" + number(s.minDurationOn) +
         " segmentation.minDurationOff=" + number(s.minDurationOff) +
         " segmentation.stepRatio=" + number(s.stepRatio) +
         " segmentation.speechOnsetThreshold=" + number(s.speechOnsetThreshold) +
         " segmentation.speechOffsetThreshold=" + number(s.speechOffsetThreshold) +
         " segmentation.batchSize=" + std::to_string(s.batchSize) +
         " embedding.batchSize=" + std::to_string(embedding.batchSize) +
         " embedding.excludeOverlap=" + flag(embedding.excludeOverlap) +
         " embedding.minSegmentDurationSeconds=" + number(embedding.minSegmentDurationSeconds) +
         " embedding.maskSimilarityThreshold=" +
         optional(embedding.skipStrategy.maskSimilarityThreshold) +
         " clustering.threshold=" + number(c.threshold) +
         " clustering.warmStartFa=" + number(c.warmStartFa) +
         " clustering.warmStartFb=" + number(c.warmStartFb) +
         " clustering.minSpeakers=" + optional(c.minSpeakers) +
         " clustering.maxSpeakers=" + optional(c.maxSpeakers) +
         " clustering.numSpeakers=" + optional(c.numSpeakers) +
         " clustering.constrainedAssignment=" + flag(c.constrainedAssignment) +
         " vbx.maxIterations=" + std::to_string(vbx.maxIterations) +
         " vbx.convergenceTolerance=" + number(vbx.convergenceTolerance) +
         " postProcessing.minGapDurationSeconds=" + number(postProcessing.minGapDurationSeconds) +
         " postProcessing.exclusiveSegments=" + flag(postProcessing.exclusiveSegments) +
         " zeroVoteReembed.enabled=" + flag(zeroVoteReembed.enabled) +
         " zeroVoteReembed.minDurationSeconds=" + number(zeroVoteReembed.minDurationSeconds) +
         " exportSettings.embeddingsPath=" + exportSettings.embeddingsPath.value_or("none") +
         " exposeChunkEmbeddings=" + flag(exposeChunkEmbeddings);
}

}  // namespace drovan
