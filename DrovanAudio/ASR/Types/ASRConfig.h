#pragma once

#include <optional>
#include <string>

#include "ASR/Types/TdtConfig.h"

namespace drovan {

// Configuration of a transcription manager. Built through the constructor so that the two
// clamps (at least one worker, seam-gap repair of at least half a second) always hold.
class ASRConfig {
 public:
  ASRConfig(int sampleRate = 16000, TdtConfig tdtConfig = TdtConfig::defaultConfig(),
            int encoderHiddenSize = 1024, int parallelChunkConcurrency = 4,
            bool streamingEnabled = true, int streamingThreshold = 480000,
            std::optional<bool> melChunkContext = std::nullopt, bool dualDecodeArbitration = false,
            bool seamGapRepair = true, double seamGapRepairMinGapSeconds = 0.5,
            bool seamTimingRealignment = true);

  static const ASRConfig& defaultConfig();

  int sampleRate;
  TdtConfig tdtConfig;
  int encoderHiddenSize;
  int parallelChunkConcurrency;
  bool streamingEnabled;
  int streamingThreshold;
  std::optional<bool> melChunkContextOverride;
  bool dualDecodeArbitration;
  bool seamGapRepair;
  double seamGapRepairMinGapSeconds;
  bool seamTimingRealignment;

  bool melChunkContext() const { return melChunkContextOverride.value_or(true); }
  // The receiver when it already uses `blankId`, else a copy that differs only there.
  ASRConfig withTdtBlankId(int blankId) const;

  bool operator==(const ASRConfig&) const = default;

  // Throws ASRError.processingFailed naming the first field outside its range: a sample rate
  // or hidden size that is not positive, a negative streaming threshold, or a decoder
  // setting that TdtConfig::validate refuses.
  void validate() const;
  // One line for the log: every field as name=value, the decoder's settings last.
  std::string description() const;
};

}  // namespace drovan
