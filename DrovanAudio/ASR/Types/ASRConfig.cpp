/*
 * Builds, checks, prints and copies the settings of a transcription run. Two values are clamped at
 * construction, while the remaining range checks wait until validate() is called, which ends by
 * handing over to the nested decoder settings. A changed copy goes through the same constructor,
 * so the clamps apply to it as well.
 */
#include "ASR/Types/ASRConfig.h"

#include <cmath>
#include <utility>

#include "ASR/Types/ASRError.h"
#include "Shared/Config/ConfigField.h"

namespace drovan {

// A concurrency of 1 or less, negatives included, is stored as 1, and a minimum gap of 0.2 becomes
// 0.5. Nothing is refused here, so a sample rate of 0 is stored as given until validate() rejects
// it.
ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize,
                     int parallelChunkConcurrency, bool streamingEnabled, int streamingThreshold,
                     std::optional<bool> melChunkContext, bool dualDecodeArbitration,
                     bool seamGapRepair, double seamGapRepairMinGapSeconds,
                     bool seamTimingRealignment)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(parallelChunkConcurrency > 1 ? parallelChunkConcurrency : 1),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContextOverride(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration),
      seamGapRepair(seamGapRepair),
      // A NaN comparison is false, so NaN falls to the floor as well.
      seamGapRepairMinGapSeconds(seamGapRepairMinGapSeconds > 0.5 ? seamGapRepairMinGapSeconds
                                                                  : 0.5),
      seamTimingRealignment(seamTimingRealignment) {}

const ASRConfig& ASRConfig::defaultConfig() {
  static const ASRConfig value{};
  return value;
}

void ASRConfig::validate() const {
  const auto require = [](auto&&... args) { configfield::require<ASRError>(args...); };
  // The order decides which field is reported: with a sample rate of 0 and a negative threshold,
  // the sample rate is named. The two clamped fields have no check because the constructor has
  // already raised them.
  require(sampleRate > 0, "sampleRate", sampleRate, "must be greater than 0");
  require(encoderHiddenSize > 0, "encoderHiddenSize", encoderHiddenSize, "must be greater than 0");
  require(streamingThreshold >= 0, "streamingThreshold", streamingThreshold, "must be at least 0");
  tdtConfig.validate();
}

std::string ASRConfig::description() const {
  using configfield::flag;
  // An unset override prints as "default", which keeps it apart in the log from an explicit true,
  // although melChunkContext() answers true for both.
  const std::string melContext =
      melChunkContextOverride ? flag(*melChunkContextOverride) : std::string("default");
  return "sampleRate=" + std::to_string(sampleRate) +
         " encoderHiddenSize=" + std::to_string(encoderHiddenSize) +
         " parallelChunkConcurrency=" + std::to_string(parallelChunkConcurrency) +
         " streamingEnabled=" + flag(streamingEnabled) +
         " streamingThreshold=" + std::to_string(streamingThreshold) +
         " melChunkContext=" + melContext +
         " dualDecodeArbitration=" + flag(dualDecodeArbitration) +
         " seamGapRepair=" + flag(seamGapRepair) +
         " seamGapRepairMinGapSeconds=" + configfield::number(seamGapRepairMinGapSeconds) +
         " seamTimingRealignment=" + flag(seamTimingRealignment) + " " + tdtConfig.description();
}

ASRConfig ASRConfig::withTdtBlankId(int blankId) const {
  if (tdtConfig.blankId == blankId) return *this;
  TdtConfig tdt = tdtConfig;
  tdt.blankId = blankId;
  // The override itself is passed on, not the resolved melChunkContext(), so an unset value stays
  // unset and the copy differs in the blank id alone. A new constructor parameter has to be added
  // here too, or the copy falls back to its default.
  return ASRConfig(sampleRate, tdt, encoderHiddenSize, parallelChunkConcurrency, streamingEnabled,
                   streamingThreshold, melChunkContextOverride, dualDecodeArbitration,
                   seamGapRepair, seamGapRepairMinGapSeconds, seamTimingRealignment);
}

}  // namespace drovan
