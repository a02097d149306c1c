#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace drovan {

// The geometry an LS-EEND model carries in its creator-defined metadata ("config"): sixteen
// numbers and the sizes derived from them.
struct LSEENDMetadata {
  std::int64_t chunkSize = 0;
  float frameDurationSeconds = 0;
  std::int64_t maxSpeakers = 0;
  std::int64_t sampleRate = 0;
  std::int64_t maxNspks = 0;
  std::int64_t hopLength = 0;
  std::int64_t winLength = 0;
  std::int64_t nMels = 0;
  std::int64_t contextSize = 0;
  std::int64_t subsampling = 0;
  std::int64_t convDelay = 0;
  std::int64_t nUnits = 0;
  std::int64_t nHeads = 0;
  std::int64_t encNLayers = 0;
  std::int64_t decNLayers = 0;
  std::int64_t convKernelSize = 0;

  // Mel frames of one model input: the chunk with its left and right context.
  std::int64_t melFrames() const noexcept {
    return (chunkSize - 1) * subsampling + 2 * contextSize + 1;
  }
  // The smallest power of two not below winLength (0 for 0).
  std::int64_t nFFT() const noexcept;
  std::int64_t headDim() const noexcept { return nHeads == 0 ? 0 : nUnits / nHeads; }

  // The JSON object with the sixteen camel-case member names.
  std::string toJSON() const;
  // Decodes the sixteen members, each under its camel-case or snake-case name; a missing
  // member or one of the wrong type is std::invalid_argument naming it, malformed text the
  // JSON parser's error. The result is validated.
  static LSEENDMetadata fromJSON(std::string_view text);

  // A model's geometry must be usable before anything is sized from it: positive sizes,
  // nHeads dividing nUnits, right contexts not below zero and derived sizes that fit.
  // Throws LSEENDError::initializationFailed naming the fault.
  void validate() const;

  bool operator==(const LSEENDMetadata&) const = default;
};

}  // namespace drovan
