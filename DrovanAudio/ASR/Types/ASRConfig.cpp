#include "Types/ASRConfig.h"

#include <cmath>
#include <utility>

namespace drovan {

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

ASRConfig ASRConfig::withTdtBlankId(int blankId) const {
  if (tdtConfig.blankId == blankId) return *this;
  TdtConfig tdt = tdtConfig;
  tdt.blankId = blankId;
  return ASRConfig(sampleRate, tdt, encoderHiddenSize, parallelChunkConcurrency, streamingEnabled,
                   streamingThreshold, melChunkContextOverride, dualDecodeArbitration,
                   seamGapRepair, seamGapRepairMinGapSeconds, seamTimingRealignment);
}

}  // namespace drovan
