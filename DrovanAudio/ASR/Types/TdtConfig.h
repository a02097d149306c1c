#pragma once

#include <string>
#include <vector>

namespace drovan {

// Settings of the greedy token-and-duration transducer decoder.
struct TdtConfig {
  bool includeTokenDuration = true;
  int maxSymbolsPerStep = 10;
  std::vector<int> durationBins{0, 1, 2, 3, 4};
  int blankId = 8192;
  int boundarySearchFrames = 20;
  int maxTokensPerChunk = 150;
  int consecutiveBlankLimit = 5;

  static const TdtConfig& defaultConfig() {
    static const TdtConfig value{};
    return value;
  }
  bool operator==(const TdtConfig&) const = default;

  // Throws ASRError.processingFailed naming the first field outside its range: a negative
  // count or id, no duration bins, or a negative bin.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;
};

}  // namespace drovan
