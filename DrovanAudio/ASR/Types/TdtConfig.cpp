/*
 * Checks the decoder settings against their ranges and prints them on one line for the log. The
 * checks run in a fixed order and work on the stored values without adjusting them, so zero is
 * accepted for the counts and the blank id.
 */
#include "ASR/Types/TdtConfig.h"

#include "ASR/Types/ASRError.h"
#include "Shared/Config/ConfigField.h"

namespace drovan {

void TdtConfig::validate() const {
  const auto require = [](auto&&... args) { configfield::require<ASRError>(args...); };
  require(maxSymbolsPerStep >= 0, "maxSymbolsPerStep", maxSymbolsPerStep, "must be at least 0");
  // An empty list needs its own check, because the loop below would pass it without testing
  // anything. For a negative bin the message gets the whole list, so {0, -1, 2} is shown in full.
  require(!durationBins.empty(), "durationBins", std::string("[]"), "must not be empty");
  for (int bin : durationBins)
    require(bin >= 0, "durationBins", configfield::list(durationBins),
            "must not hold a negative bin");
  require(blankId >= 0, "blankId", blankId, "must be at least 0");
  require(boundarySearchFrames >= 0, "boundarySearchFrames", boundarySearchFrames,
          "must be at least 0");
  require(maxTokensPerChunk >= 0, "maxTokensPerChunk", maxTokensPerChunk, "must be at least 0");
  require(consecutiveBlankLimit >= 0, "consecutiveBlankLimit", consecutiveBlankLimit,
          "must be at least 0");
}

std::string TdtConfig::description() const {
  return "includeTokenDuration=" + configfield::flag(includeTokenDuration) +
         " maxSymbolsPerStep=" + std::to_string(maxSymbolsPerStep) +
         " durationBins=" + configfield::list(durationBins) +
         " blankId=" + std::to_string(blankId) +
         " boundarySearchFrames=" + std::to_string(boundarySearchFrames) +
         " maxTokensPerChunk=" + std::to_string(maxTokensPerChunk) +
         " consecutiveBlankLimit=" + std::to_string(consecutiveBlankLimit);
}

}  // namespace drovan
